/*
 * Wraps the socket calls for TCP clients and servers so that failures come back as Result errors
 * in French. A client goes from resolve to connect_any, which hands back a blocking socket;
 * set_timeouts then bounds its reads and writes. A server goes from listen to accept, and both
 * give non-blocking sockets. On either kind, read_some and write_some report "nothing now" as an
 * empty optional, distinct from an error. Descriptors are owned by Socket, so an early return
 * closes them.
 */
#include "support/tcp.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "support/text.hpp"
#include "support/system_error.hpp"

namespace vorlane::tcp {

namespace {

// A name resolution failure in French (getaddrinfo's own texts are English).
std::string resolve_text(int rc) {
    // EAI_SYSTEM is dealt with in resolve, where errno still holds the real cause.
    switch (rc) {
        case EAI_NONAME: return "nom d'hôte inconnu";
        case EAI_AGAIN: return "résolution du nom temporairement impossible";
        case EAI_MEMORY: return syserr::text(ENOMEM);
        default: return "résolution du nom impossible (code " + std::to_string(rc) + ")";
    }
}

timeval to_timeval(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    // A negative duration counts as zero, which ends up as the one microsecond minimum below.
    if (d < nanoseconds::zero()) d = nanoseconds::zero();
    const auto whole = duration_cast<seconds>(d);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(whole.count());
    // Only the part below a second is left here, so tv_usec stays under 1,000,000 as the kernel
    // requires: 1.5 s gives 1 and 500,000. A duration of 300 ns gives 0 and 0, which the next step
    // raises.
    tv.tv_usec = static_cast<suseconds_t>(duration_cast<microseconds>(d - whole).count());
    // A zero timeval means "no limit" to the kernel; the smallest limit is one microsecond.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return tv;
}

// Connects one address before `deadline`; the socket is left in blocking mode.
Result<Socket> connect_one(const Address& address, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    // Non-blocking from the start, so connect returns at once with EINPROGRESS and the wait is
    // bounded by our deadline, not by the kernel's own connect time-out.
    Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) return fail(syserr::text(errno));
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        if (errno != EINPROGRESS) return fail(syserr::text(errno));
        for (;;) {
            // Worked out afresh on each pass, so neither a signal nor a capped poll extends the
            // total wait.
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            if (left <= milliseconds::zero()) return fail(syserr::text(ETIMEDOUT));
            pollfd p{socket.fd(), POLLOUT, 0};
            // The extra millisecond makes up for the fraction lost in rounding down. The cap keeps
            // the value within poll's int: with 90,000 ms left, one poll waits 60,000 ms, returns
            // 0, and the loop polls again for the rest.
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return fail(syserr::text(errno));
            }
            // A ready socket has finished connecting, but not necessarily with success: a refused
            // connection wakes poll too.
            if (ready > 0) break;
        }
        // SO_ERROR holds the outcome of the connection attempt; errno does not, since poll itself
        // succeeded.
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail(syserr::text(errno));
        if (error != 0) return fail(syserr::text(error));
    }
    if (auto blocking = set_blocking(socket, true); !blocking) return std::unexpected(blocking.error());
    return socket;
}

}  // namespace

// An IPv6 address is put in brackets to keep its own colons apart from the one before the port, a
// form resolve accepts back.
std::string Address::text() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "?";
}

std::uint16_t Address::port() const {
    // The family tells which structure the storage holds, so it is checked before the cast; ports
    // are stored in network byte order.
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

Socket::~Socket() {
    // -1 marks a socket that owns nothing, as after a move.
    if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check, a self-move would close the descriptor and then lose it.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Result<std::vector<Address>> resolve(std::string_view host_port) {
    // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080".
    const auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return fail("adresse sans port : " + std::string(host_port));
    std::string_view host = host_port.substr(0, colon);
    const std::string_view port_text = host_port.substr(colon + 1);
    const auto port = text::parse_u64(port_text);
    if (!port || *port > 65535) return fail("port invalide : " + std::string(host_port));
    // getaddrinfo takes an IPv6 address without its brackets, so "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // getaddrinfo needs null-terminated text, which a string_view does not promise.
    const std::string host_text(host);
    const std::string service = std::to_string(*port);
    const int rc = ::getaddrinfo(host_text.c_str(), service.c_str(), &hints, &found);
    // EAI_SYSTEM means the cause is in errno, so it is read before any other call can change it.
    if (rc != 0) return fail(rc == EAI_SYSTEM ? syserr::text(errno) : resolve_text(rc));
    std::vector<Address> out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        // Keeps the copy below within the storage. Addresses are copied out because the resolver's
        // list is freed before returning.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        out.push_back(address);
    }
    ::freeaddrinfo(found);
    return out;
}

Result<Socket> connect_any(const std::vector<Address>& addresses, std::chrono::nanoseconds limit) {
    // One deadline is shared by all the addresses: with a limit of 5 s, if the first one fails
    // after 1 s, about 4 s remain for the others.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The error given when the list is empty and the loop never runs.
    std::string last_error = syserr::text(EADDRNOTAVAIL);
    for (const Address& address : addresses) {
        if (std::chrono::steady_clock::now() >= deadline) return fail(syserr::text(ETIMEDOUT));
        auto socket = connect_one(address, deadline);
        if (socket) return socket;
        last_error = std::move(socket.error());
    }
    return fail(last_error);
}

Result<Socket> listen(std::string_view host_port, int backlog) {
    auto addresses = resolve(host_port);
    if (!addresses) return std::unexpected(addresses.error());
    if (addresses->empty()) return fail(syserr::text(EADDRNOTAVAIL));
    const Address& address = addresses->front();
    Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) return fail(syserr::text(errno));
    // A restarted server takes its port back at once, even while old connections linger.
    const int on = 1;
    // Must be set before bind, which is where the kernel takes it into account.
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(syserr::text(errno));
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0)
        return fail(syserr::text(errno));
    if (::listen(socket.fd(), backlog) != 0) return fail(syserr::text(errno));
    return socket;
}

Result<Address> local_address(const Socket& socket) {
    Address address;
    // getsockname reads the length as the room available, then overwrites it with the real size.
    // After a listen on port 0, this is how the chosen port is learnt.
    address.length = sizeof address.storage;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0)
        return fail(syserr::text(errno));
    return address;
}

Result<std::optional<Socket>> accept(const Socket& listener) {
    for (;;) {
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both
        // flags are asked for here.
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return std::optional<Socket>(Socket(fd));
        if (errno == EINTR) continue;
        // A connection that was reset while it waited is simply gone.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::optional<Socket>();
        return fail(syserr::text(errno));
    }
}

Result<void> set_blocking(const Socket& socket, bool blocking) {
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0) return fail(syserr::text(errno));
    // Changes this one flag and keeps the others as they were read.
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (::fcntl(socket.fd(), F_SETFL, wanted) != 0) return fail(syserr::text(errno));
    return {};
}

Result<void> set_timeouts(const Socket& socket, std::chrono::nanoseconds read, std::chrono::nanoseconds write) {
    // A limit of zero or less becomes one microsecond, not "no limit". If the second call below
    // fails, the read limit is already in force.
    const timeval r = to_timeval(read), w = to_timeval(write);
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return fail(syserr::text(errno));
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0) return fail(syserr::text(errno));
    return {};
}

// The write time limit applies to each send, not to the whole, so a peer that keeps taking a few
// bytes can make this last much longer. After a failure, part of the bytes may already have gone
// and the count is not reported. Empty input succeeds without a send.
Result<void> write_all(const Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = write_some(socket, bytes);
        if (!n) return fail(n.error());
        if (!*n) return fail(syserr::text(EAGAIN));  // the write time limit ran out
        // Drops what was taken: if 3 of 10 bytes went out, the next pass sends the last 7.
        bytes.remove_prefix(**n);
    }
    return {};
}

Result<std::optional<std::size_t>> write_some(const Socket& socket, std::string_view bytes) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the default
        // signal would end the process.
        const ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        // Either the write time limit ran out or a non-blocking socket has no room; the two look
        // the same here.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        return fail(syserr::text(errno));
    }
}

Result<std::optional<std::size_t>> read_some(const Socket& socket, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        // 0 means the peer has closed, but an empty buffer gives 0 as well, so callers must pass
        // room for at least one byte.
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return std::optional<std::size_t>();
        return fail(syserr::text(errno));
    }
}

}  // namespace vorlane::tcp
