#pragma once
// A stand-in compiler for the judge's tests.

#include <string>
#include <string_view>

namespace vorlane::testing {

// A rustc that answers its version, builds the judge's witness programs (the
// ones that mention "vorlane-temoin-ok": a program that prints it, and a test
// build whose one test passes), as a working toolchain does, and
// refuses every other compile at once: the judge's verdicts come without a
// real compile, as the answers' own failures. Shell built-ins and /bin/chmod
// only, so that it works on a search path of its own.
inline constexpr const char* kRefusingWorkingRustc =
    "#!/bin/sh\n"
    "if [ \"$1\" = --version ]; then echo 'rustc 0.0.0 (stand-in)'; exit 0; fi\n"
    "out=; prev=; said=vorlane-temoin-ok\n"
    "for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; [ \"$a\" = --test ] && said='test result: ok. 1 passed'; "
    "prev=$a; done\n"
    "while IFS= read -r line; do case $line in *vorlane-temoin-ok*)\n"
    "  printf '#!/bin/sh\\necho \"%s\"\\n' \"$said\" > \"$out\" && /bin/chmod +x \"$out\"; exit $?;; esac\n"
    "done < \"$prev\"\n"
    "echo 'error: stand-in compiler refuses every program' >&2\n"
    "exit 1\n";

// What a rustc whose toolchain lacks its test harness says first to every
// test build.
inline constexpr const char* kNoTestHarness = "error[E0463]: can't find crate for `test`";

// A rustc script that fails every test build (`--test`) as a toolchain
// without its test harness does, exit status 1, and hands every other call to
// `rest_of_script` (its first line, the interpreter's, dropped). Shell
// built-ins only.
inline std::string without_test_harness(std::string_view rest_of_script) {
    std::string rest(rest_of_script);
    if (rest.starts_with("#!")) rest.erase(0, rest.find('\n') + 1);
    return "#!/bin/sh\n"
           "for a in \"$@\"; do [ \"$a\" = --test ] && {\n"
           "  printf 'error[E0463]: can\\047t find crate for `test`\\n\\nerror: aborting due to 1 previous error\\n' >&2\n"
           "  exit 1; }; done\n" +
           rest;
}

}  // namespace vorlane::testing
