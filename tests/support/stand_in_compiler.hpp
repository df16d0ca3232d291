#pragma once
// A stand-in compiler for the judge's tests.

namespace vorlane::testing {

// A rustc that answers its version, builds the judge's witness program (the
// one that prints "vorlane-temoin-ok"), as a working toolchain does, and
// refuses every other compile at once: the judge's verdicts come without a
// real compile, as the answers' own failures. Shell built-ins and /bin/chmod
// only, so that it works on a search path of its own.
inline constexpr const char* kRefusingWorkingRustc =
    "#!/bin/sh\n"
    "if [ \"$1\" = --version ]; then echo 'rustc 0.0.0 (stand-in)'; exit 0; fi\n"
    "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
    "while IFS= read -r line; do case $line in *vorlane-temoin-ok*)\n"
    "  printf '#!/bin/sh\\necho vorlane-temoin-ok\\n' > \"$out\" && /bin/chmod +x \"$out\"; exit $?;; esac\n"
    "done < \"$prev\"\n"
    "echo 'error: stand-in compiler refuses every program' >&2\n"
    "exit 1\n";

}  // namespace vorlane::testing
