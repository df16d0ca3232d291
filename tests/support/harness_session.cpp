/*
 * Talks to a running harness over a pipe, one JSON call per line, and finds the replies by
 * searching the output gathered so far. A call becomes a line, and its place in the sequence is
 * the number its answer is looked up by. Readers parse the whole output afresh and filter it, so
 * they can be repeated in any order. Closing the pipe's write end tells the harness that no more
 * calls come.
 */
#include "support/harness_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/text.hpp"

namespace vorlane::testing {

nlohmann::ordered_json harness_answer(const std::string& command, const nlohmann::json& args) {
    const auto run = run_harness({command, args.dump()});
    nlohmann::ordered_json last;
    // Each line replaces the one before, so the last non-empty line is the answer. Text that is
    // not JSON gives a discarded value, not an exception.
    for (auto line : text::lines(run.out))
        if (!line.empty()) last = nlohmann::ordered_json::parse(line, nullptr, false);
    EXPECT_FALSE(last.is_null() || last.is_discarded()) << run.out << run.err;
    return last;
}

HarnessSession::HarnessSession(const std::string& consent) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return;
    }
    input_ = fds[1];
    std::vector<std::string> argv = {VORLANE_DESKTOP_HARNESS};
    if (!consent.empty()) argv.push_back("--consent=" + consent);
    argv.push_back("--session");
    process_ = std::make_unique<BackgroundProcess>(BackgroundOptions{.argv = argv, .pass_fds = {{fds[0], 0}}});
    // The harness has its own copy as descriptor 0; keeping this one would leave the pipe with a
    // reader after the harness is gone.
    close(fds[0]);
}

HarnessSession::~HarnessSession() {
    if (input_ >= 0) close(input_);
}

int HarnessSession::call(const std::string& command, const nlohmann::json& args) {
    return call_line(nlohmann::json{{"command", command}, {"args", args}}.dump());
}

int HarnessSession::call_line(const std::string& line) {
    const std::string bytes = line + "\n";
    EXPECT_EQ(write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Counts every line sent, even a malformed one, starting at 1.
    return ++calls_;
}

bool HarnessSession::wait_for(const std::string& needle, std::chrono::milliseconds limit) {
    return process_->wait_for_line(needle, limit);
}

nlohmann::ordered_json HarnessSession::answer(int n, std::chrono::milliseconds limit) {
    // The comma ends the number: call 1 must not match {"call":12,.
    const std::string needle = "{\"call\":" + std::to_string(n) + ",";
    if (!process_->wait_for_line(needle, limit)) {
        ADD_FAILURE() << "call " << n << " not answered; output:\n" << process_->out() << process_->err();
        return nullptr;
    }
    for (const auto& line : lines())
        if (line.contains("call") && line["call"] == n) return line;
    return nullptr;
}

std::vector<nlohmann::ordered_json> HarnessSession::lines() const {
    std::vector<nlohmann::ordered_json> out;
    const std::string text = process_->out();
    for (auto line : text::lines(text)) {
        if (line.empty()) continue;
        // Output may be caught in the middle of a line; what does not parse is skipped.
        auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
    return out;
}

std::string HarnessSession::err() const { return process_->err(); }

std::vector<nlohmann::ordered_json> HarnessSession::events(const std::string& name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : lines())
        if (line.contains("event") && line["event"] == name) out.push_back(line["payload"]);
    return out;
}

int HarnessSession::finish(std::chrono::milliseconds limit) {
    if (input_ >= 0) close(input_);
    // Keeps the destructor or a second finish from closing a descriptor number that may since
    // belong to something else.
    input_ = -1;
    return process_->wait(limit).value_or(-2);
}

void HarnessSession::kill() { process_->kill(); }

}  // namespace vorlane::testing
