#pragma once
// A plain TCP client connection: name resolution of "host:port", connecting
// with a bound on the time spent, socket time limits, and blocking reads and
// writes. Errors are the operating system's wording of the failure.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "support/result.hpp"

namespace vorlane::tcp {

// One socket address as the resolver gives it.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // "127.0.0.1:11434" or "[::1]:11434".
    std::string text() const;
    // The port in host order (0 for an address of another family).
    std::uint16_t port() const;
};

// An open socket, closed when the object goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Resolves "host:port" (an IPv6 address may be written in brackets) to
// stream socket addresses, in the resolver's order. The text is split at its
// last colon; a text without a colon or with a port that is not a decimal
// number up to 65535 fails before the resolver is asked.
Result<std::vector<Address>> resolve(std::string_view host_port);

// Tries the addresses in turn until one accepts the connection; the whole
// attempt, over every address, is bounded by `limit`. The error is that of the
// last address tried (a time-out once the limit has run out).
Result<Socket> connect_any(const std::vector<Address>& addresses, std::chrono::nanoseconds limit);

// A listening socket bound to the first address of "host:port" (port 0 lets
// the system choose). The socket is non-blocking, so an accept never waits.
Result<Socket> listen(std::string_view host_port, int backlog = 1024);

// The address a socket is bound to ("127.0.0.1:8770").
Result<Address> local_address(const Socket& socket);

// Takes one waiting connection of a non-blocking listener; the new socket is
// non-blocking too. Nothing when no connection is waiting.
Result<std::optional<Socket>> accept(const Socket& listener);

// Puts the socket in blocking or non-blocking mode.
Result<void> set_blocking(const Socket& socket, bool blocking);

// Sets the time limit of each blocking read and of each blocking write.
Result<void> set_timeouts(const Socket& socket, std::chrono::nanoseconds read, std::chrono::nanoseconds write);

// Writes every byte (retrying short writes), without raising SIGPIPE.
Result<void> write_all(const Socket& socket, std::string_view bytes);

// One blocking write of what the socket takes of `bytes` (not empty): the
// number of bytes written, nothing when the write time limit ran out before
// any was taken, or the system's error text. Never raises SIGPIPE.
Result<std::optional<std::size_t>> write_some(const Socket& socket, std::string_view bytes);

// One blocking read: the number of bytes read (0 once the peer has closed),
// nothing when the read time limit ran out first, or the system's error text.
Result<std::optional<std::size_t>> read_some(const Socket& socket, std::span<char> buffer);

}  // namespace vorlane::tcp
