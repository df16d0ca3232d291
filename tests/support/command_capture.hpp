#pragma once
// Runs a command of `vorlane` in-process and keeps what it printed.

#include <string>

#include <gtest/gtest.h>

#include "cli/entry.hpp"

namespace vorlane::testing {

// The command's standard output, followed on failure by "erreur : {message}".
template <class Command>
std::string run_captured(Command command, const Args& args) {
    ::testing::internal::CaptureStdout();
    const CmdResult r = command(args);
    std::string out = ::testing::internal::GetCapturedStdout();
    return r ? out : out + "erreur : " + r.error();
}

}  // namespace vorlane::testing
