/*
 * Exercises address parsing, connecting and reading against real loopback sockets. BoundSocket
 * supplies the server end, and client and server share one thread, so the order of connect,
 * accept, write and read in each test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "support/system_error.hpp"
#include "support/tcp.hpp"

namespace {

using namespace vorlane;

// A socket bound to a loopback port of its own; listening or not.
struct BoundSocket {
    tcp::Socket socket;
    tcp::Address address;
    // A family other than AF_INET is treated as IPv6.
    BoundSocket(int family, bool listening) : socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            address.length = sizeof(sockaddr_in6);
        }
        EXPECT_EQ(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address.storage), address.length), 0)
            << std::strerror(errno);
        // Overwrites the address with the one the kernel really bound, port included, so that
        // tests can connect to it.
        EXPECT_EQ(::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address.storage), &address.length), 0);
        if (listening) {
            // The kernel completes connections into this queue, so a client can connect before the
            // test calls accept.
            EXPECT_EQ(::listen(socket.fd(), 4), 0);
        }
    }
};

TEST(TcpResolve, SplitsAtTheLastColon) {
    auto v4 = tcp::resolve("127.0.0.1:11434");
    ASSERT_TRUE(v4) << v4.error();
    ASSERT_EQ(v4->size(), 1u);
    EXPECT_EQ(v4->front().text(), "127.0.0.1:11434");

    // An IPv6 address holds colons itself: only the last one starts the port, and text() keeps the
    // brackets.
    auto v6 = tcp::resolve("[::1]:80");
    ASSERT_TRUE(v6) << v6.error();
    ASSERT_EQ(v6->size(), 1u);
    EXPECT_EQ(v6->front().text(), "[::1]:80");

    // No colon, an empty port, a port that is no number, one past the 16-bit limit of 65535, and a
    // negative one.
    for (const char* bad : {"localhost", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:65536", "127.0.0.1:-1"}) {
        auto r = tcp::resolve(bad);
        EXPECT_FALSE(r) << bad;
        if (!r) {
            EXPECT_FALSE(r.error().empty());
        }
    }
}

TEST(TcpConnect, TriesEveryAddressInTurn) {
    // Nothing listens on the IPv6 address (it refuses), the server is on IPv4:
    // the connection must still be made, as for a "localhost" that resolves to ::1 first.
    BoundSocket refusing(AF_INET6, false);
    BoundSocket server(AF_INET, true);
    auto connected = tcp::connect_any({refusing.address, server.address}, std::chrono::seconds(5));
    ASSERT_TRUE(connected) << connected.error();

    // With no other address left to try, the refusal itself is what the caller gets.
    auto refused = tcp::connect_any({refusing.address}, std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), syserr::text(ECONNREFUSED));
}

TEST(TcpRead, ReportsTheReadLimitApartFromTheEnd) {
    BoundSocket server(AF_INET, true);
    auto client = tcp::connect_any({server.address}, std::chrono::seconds(5));
    ASSERT_TRUE(client) << client.error();
    // The short limit lets the silent read below return after about 50 ms.
    ASSERT_TRUE(tcp::set_timeouts(*client, std::chrono::milliseconds(50), std::chrono::seconds(1)));
    tcp::Socket accepted(::accept(server.socket.fd(), nullptr, nullptr));
    ASSERT_GE(accepted.fd(), 0);

    char buffer[16];
    // The outer result tells of errors and the inner one of data: a limit reached is a success
    // without a value.
    auto silent = tcp::read_some(*client, buffer);
    ASSERT_TRUE(silent) << silent.error();
    EXPECT_FALSE(silent->has_value());

    // What is sent now is waited for as long as it takes to arrive.
    ASSERT_TRUE(tcp::set_timeouts(*client, std::chrono::seconds(30), std::chrono::seconds(1)));
    ASSERT_TRUE(tcp::write_all(accepted, "abc"));
    auto data = tcp::read_some(*client, buffer);
    ASSERT_TRUE(data && data->has_value());
    // The inner value is the byte count, needed here because read data has no terminating zero.
    EXPECT_EQ(std::string(buffer, **data), "abc");

    // Replacing the socket closes the server's end. The client then reads a present count of 0,
    // which sets the end apart from the empty value of a limit reached.
    accepted = tcp::Socket();
    auto closed = tcp::read_some(*client, buffer);
    ASSERT_TRUE(closed && closed->has_value());
    EXPECT_EQ(**closed, 0u);
}

}  // namespace
