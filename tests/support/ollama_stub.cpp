/*
 * Drives a scripted server process and reads back what it received. Setting replies or a script
 * updates the state kept here and sends the whole configuration again, so neither setter drops the
 * other's choice. The server's raw record is cut into requests, and the list of generations, the
 * waiting and the clock steps all build on that cut. A separate type holds a loopback port that
 * refuses connections.
 */
#include "support/ollama_stub.hpp"

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/text.hpp"

namespace vorlane::testing {

nlohmann::json rule(std::string_view json_text) { return nlohmann::json::parse(json_text); }

OllamaStub::OllamaStub() : server_("ollama_stub.py", nlohmann::json{{"replies", nlohmann::json::array()}}) {}

std::string OllamaStub::host() const { return "127.0.0.1:" + std::to_string(port()); }

void OllamaStub::set_replies(const std::vector<nlohmann::json>& replies) {
    replies_ = replies;
    write_config();
}

void OllamaStub::script(const std::vector<nlohmann::json>& answers) {
    script_ = answers;
    // Setting the same answers twice still gives a different configuration, because the id grows
    // with each call.
    ++script_id_;
    write_config();
}

void OllamaStub::write_config() {
    server_.configure(nlohmann::json{{"replies", replies_}, {"script", script_}, {"script_id", script_id_}});
}

std::vector<OllamaStub::Generation> OllamaStub::generations() const {
    std::vector<Generation> out;
    for (const auto& request : requests()) {
        if (!request.starts_with("POST /api/generate ")) continue;
        const auto body_at = request.find("\r\n\r\n");
        if (body_at == std::string::npos) continue;
        // With exceptions off, a body that is cut short parses to a discarded value, which is no
        // object and is skipped below.
        const auto body = nlohmann::json::parse(request.substr(body_at + 4), nullptr, false);
        if (!body.is_object()) continue;
        out.push_back(Generation{body.value("model", ""), body.value("prompt", ""), body.value("system", "")});
    }
    return out;
}

std::vector<std::string> OllamaStub::requests() const {
    const std::string all = server_.record();
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < all.size()) {
        const auto end_of_head = all.find("\r\n\r\n", pos);
        if (end_of_head == std::string::npos) {
            out.push_back(all.substr(pos));
            break;
        }
        const std::string head = text::ascii_lower(all.substr(pos, end_of_head - pos));
        std::size_t length = 0;
        if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
            const auto line_end = head.find("\r\n", at + 2);
            // The match is 17 characters long, line break included. The head was cut before its
            // blank line, so a last header has no line end and its value runs to the end.
            const auto value = head.substr(at + 17, line_end == std::string::npos ? std::string::npos
                                                                                    : line_end - at - 17);
            length = text::parse_u64(text::trim_ascii(value)).value_or(0);
        }
        // A head ending at 100 with a length of 20 ends the request at 124; if only 110 bytes are
        // recorded so far, it is returned short.
        const std::size_t end = std::min(all.size(), end_of_head + 4 + length);
        out.push_back(all.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::vector<std::string> OllamaStub::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto got = requests();
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        got = requests();
    }
    return got;
}

ClockStepPerRequest::ClockStepPerRequest(const OllamaStub& stub, clock::Override& clock,
                                         std::chrono::nanoseconds step)
    // What the stub had received is counted here, before the thread starts:
    // counted by the thread, a request sent before it first ran would never
    // move the clock.
    : thread_([&stub, &clock, step, seen = stub.requests().size()](std::stop_token stop) mutable {
          while (!stop.stop_requested()) {
              // Steps once per request, even when several came between two looks: from 2 seen to 5
              // now, the clock advances three times.
              for (const std::size_t now = stub.requests().size(); seen < now; ++seen) clock.advance(step);
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
      }) {}

// The thread holds references to the stub and the clock, so both must outlive this object.
ClockStepPerRequest::~ClockStepPerRequest() {
    thread_.request_stop();
    thread_.join();
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname tells
    // which.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&in), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
        ADD_FAILURE() << "no loopback port could be bound";
        return;
    }
    port_ = ntohs(in.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::host() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace vorlane::testing
