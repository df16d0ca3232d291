// Holds a lease for the lease tests that need a holder elsewhere than in the
// test process (in a pid namespace of its own).
//
//   lease_holder <dir> <name> [<file>]
//
// Takes the lease <name> in <dir>, then, with <file>, leaves a temporary
// file of an atomic write of <dir>/<file> as a writer paused in its write
// would. Prints the owner text on the first line and the temporary file's
// path (or nothing) on the second, then holds both until its standard input
// ends. A lease it cannot take prints "!" and the message, and exits 1.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "workspace/interprocess_lock.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace vorlane;
    if (argc < 3) return 2;
    const fs::path dir = argv[1];
    auto lease = interprocess_lock::InterprocessLock::acquire(dir, argv[2]);
    if (!lease) {
        std::printf("!%s\n", lease.error().c_str());
        return 1;
    }
    fs::path temp;
    if (argc > 3) {
        temp = files::temp_path_for(dir / argv[3]);
        if (!files::create_exclusive(temp, "{\"moitie\":")) return 3;
    }
    std::printf("%s\n%s\n", lease->owner_text().c_str(), temp.c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    if (!temp.empty()) ::unlink(temp.c_str());
    return 0;
}
