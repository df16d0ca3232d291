#pragma once
// What the tests of the cockpit share: a raw HTTP client (requests written
// byte for byte, answers read until the server closes the connection), a
// server run inside the test on a free loopback port, and a look at the bus.

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/tcp.hpp"

namespace vorlane::testing {

// A connection to 127.0.0.1:port; a refusal fails the test (the socket is then closed).
tcp::Socket connect_loopback(int port);

// Everything the server sends until it closes the connection (or `limit` runs out).
std::string read_to_end(const tcp::Socket& socket, std::chrono::milliseconds limit = kHangLimit);

// Sends the bytes on a new connection and returns the whole answer.
std::string round_trip(int port, std::string_view request);

// "GET {path} HTTP/1.1", a Host of 127.0.0.1 with the port, then `headers`
// (each ending in "\r\n") and the empty line.
std::string get_request(int port, std::string_view path, std::string_view headers = "");
// A POST of `body` with its Content-Length, in the same way.
std::string post_request(int port, std::string_view path, std::string_view body, std::string_view headers = "");

struct HttpReply {
    std::string status;  // "200 OK"; empty when no status line came
    std::string head;    // up to the empty line, line ends included
    std::string body;
};
HttpReply parse_reply(std::string_view raw);

// server::run on 127.0.0.1 at a port of the system's choice, on a thread of
// the test; stopped (and its answers finished) when the object goes.
class LoopbackServer {
public:
    // `make_handler` receives the port.
    LoopbackServer(const std::function<server::Handler(int port)>& make_handler, const server::Limits& limits = {});
    ~LoopbackServer();
    int port() const { return port_; }

private:
    tcp::Socket listener_;
    int port_ = 0;
    std::jthread thread_;
};

// The path of every file under `dir`, relative to it (nothing for a missing folder).
std::set<std::string> files_under(const std::filesystem::path& dir);

}  // namespace vorlane::testing
