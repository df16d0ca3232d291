/*
 * Gives tests a plain HTTP client over loopback and a server to aim it at. LoopbackServer listens
 * on a free port and serves from its own thread; get_request() and post_request() build the text
 * that round_trip() sends, and parse_reply() splits what came back. Network failures are reported
 * as test failures where they occur and yield an empty value, so callers check the socket's
 * descriptor before going on.
 */
#include "support/cockpit_client.hpp"

#include <gtest/gtest.h>

namespace vorlane::testing {

tcp::Socket connect_loopback(int port) {
    auto addresses = tcp::resolve("127.0.0.1:" + std::to_string(port));
    if (!addresses) {
        ADD_FAILURE() << addresses.error();
        return {};
    }
    auto socket = tcp::connect_any(*addresses, std::chrono::seconds(5));
    if (!socket) {
        ADD_FAILURE() << "connection to port " << port << ": " << socket.error();
        return {};
    }
    return std::move(*socket);
}

std::string read_to_end(const tcp::Socket& socket, std::chrono::milliseconds limit) {
    std::string out;
    if (socket.fd() < 0 || !tcp::set_timeouts(socket, limit, limit)) return out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[16384];
    while (std::chrono::steady_clock::now() < end) {
        auto got = tcp::read_some(socket, buffer);
        // An error, a read without a value or zero bytes ends the loop, and what was gathered so
        // far is still returned.
        if (!got || !got->has_value() || **got == 0) break;
        out.append(buffer, **got);
    }
    return out;
}

std::string round_trip(int port, std::string_view request) {
    const tcp::Socket socket = connect_loopback(port);
    if (socket.fd() < 0) return {};
    if (auto sent = tcp::write_all(socket, request); !sent) {
        ADD_FAILURE() << "write: " << sent.error();
        return {};
    }
    return read_to_end(socket);
}

std::string get_request(int port, std::string_view path, std::string_view headers) {
    // `headers` must be whole lines, each ending in \r\n, since the \r\n added after them forms
    // the blank line that ends the head.
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           std::string(headers) + "\r\n";
}

std::string post_request(int port, std::string_view path, std::string_view body, std::string_view headers) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

HttpReply parse_reply(std::string_view raw) {
    HttpReply reply;
    const auto end_of_head = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || end_of_head == std::string_view::npos) return reply;
    // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 200 OK" gives "200 OK". The head keeps the
    // \r\n of its last line; the body starts after all four characters of the separator.
    reply.status = std::string(raw.substr(9, raw.find("\r\n") - 9));
    reply.head = std::string(raw.substr(0, end_of_head + 2));
    reply.body = std::string(raw.substr(end_of_head + 4));
    return reply;
}

LoopbackServer::LoopbackServer(const std::function<server::Handler(int port)>& make_handler,
                               const server::Limits& limits) {
    auto listener = tcp::listen("127.0.0.1:0");
    if (!listener) {
        ADD_FAILURE() << listener.error();
        return;
    }
    listener_ = std::move(*listener);
    port_ = tcp::local_address(listener_).value().port();
    server::ServerHooks hooks;
    // The handler is made only now because it needs the port, which the system picks when
    // listening on port 0.
    hooks.handle = make_handler(port_);
    thread_ = std::jthread([this, hooks, limits](std::stop_token stop) {
        auto ran = server::run(listener_, limits, hooks, stop);
        EXPECT_TRUE(ran) << ran.error();
    });
}

LoopbackServer::~LoopbackServer() {
    thread_.request_stop();
    // There is no thread to join when listening failed in the constructor.
    if (thread_.joinable()) thread_.join();
}

std::set<std::string> files_under(const std::filesystem::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    // The error code keeps a missing folder from throwing: the loop does not run and the set is
    // empty.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_directory()) out.insert(std::filesystem::relative(it->path(), dir).string());
    return out;
}

}  // namespace vorlane::testing
