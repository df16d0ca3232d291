/*
 * Draws random bytes from the kernel in one loop, on which the hexadecimal and integer forms both
 * build.
 */
#include "support/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/digest.hpp"
#include "support/system_error.hpp"

namespace vorlane::random {

std::string bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // No weak fallback: a caller asking for randomness must get it or stop.
            throw std::runtime_error(std::string("source aléatoire indisponible : ") + syserr::text(errno));
        }
        // A call may give fewer bytes than asked: if 256 of 300 arrive, the next asks for 44 at
        // offset 256.
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::string hex(std::size_t n) { return digest::hex(bytes(n)); }

std::uint64_t u64() {
    const std::string b = bytes(8);
    std::uint64_t v = 0;
    // Byte order does not matter here, since all eight bytes are equally random.
    std::memcpy(&v, b.data(), 8);
    return v;
}

}  // namespace vorlane::random
