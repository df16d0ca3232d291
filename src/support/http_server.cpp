#include "support/http_server.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/text.hpp"
#include "support/system_error.hpp"

namespace vorlane::server {

namespace {

using Clock = std::chrono::steady_clock;
using State = RequestReader::State;

constexpr std::string_view kContentLength = "content-length:";

// After a refusal the client may still be sending what was not read: that is
// read and dropped for a little while, so the client receives the answer
// rather than a connection reset.
constexpr std::chrono::milliseconds kDrainTime{1000};
constexpr std::size_t kDrainBytes = 1024 * 1024;

// The value of a header line whose lower-cased text starts with `name`.
std::optional<std::string_view> header_value(std::string_view line, std::string_view lower, std::string_view name) {
    if (!lower.starts_with(name)) return std::nullopt;
    return text::trim(line.substr(name.size()));
}

Response plain(std::string status, std::string body) {
    return Response{std::move(status), "text/plain; charset=utf-8", std::move(body)};
}

Response busy() { return plain("503 Service Unavailable", "serveur occupé, réessayez"); }

Response refusal_for(State state) {
    if (state == State::Busy) return busy();
    if (state == State::BodyTooLarge) return plain("413 Payload Too Large", "corps de requête trop long");
    if (state == State::UnreadableLength)
        return plain("400 Bad Request", "longueur de corps invalide : Content-Length doit être un nombre positif");
    if (state == State::LengthRequired)
        return plain("411 Length Required",
                     "longueur de corps requise : indiquez Content-Length (corps en morceaux non pris en charge)");
    if (state == State::NotText)
        return plain("400 Bad Request", "requête illisible : une ligne de l'en-tête n'est pas du texte UTF-8");
    if (state == State::Incomplete)
        return plain("400 Bad Request", "requête incomplète : le corps est plus court que sa longueur déclarée");
    return plain("431 Request Header Fields Too Large", "en-tête de requête trop long");
}

Response timed_out() {
    return plain("408 Request Timeout", "requête incomplète : délai de lecture dépassé, la requête n'est pas arrivée entière");
}

// The head of an answer, its body apart: the body is sent from where the
// handler built it, never copied.
std::string head_of(const Response& response) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\nCache-Control: no-store\r\n"
        "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n\r\n",
        response.status, response.content_type, response.body.size());
}

// Sends what the socket takes now, without waiting: the answer of a request
// that no worker can take.
void send_now(const tcp::Socket& socket, std::string_view bytes) {
    (void)::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Reads and drops what the client still sends, within the drain bounds.
void drain(const tcp::Socket& socket) {
    ::shutdown(socket.fd(), SHUT_WR);
    const auto end = Clock::now() + kDrainTime;
    std::size_t dropped = 0;
    char buffer[16384];
    while (dropped < kDrainBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return;
        pollfd p{socket.fd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return;
        dropped += static_cast<std::size_t>(n);
    }
}

// An answer that the client has not read whole yet: the head and the body,
// and how many of their bytes are sent.
struct Sending {
    tcp::Socket socket;
    std::string head, body;
    std::size_t sent = 0;
    Clock::time_point deadline;
};

// Sends what the socket takes now; false once it fails. `sending.sent`
// tells how far it went.
bool send_available(Sending& sending) {
    for (;;) {
        const std::size_t total = sending.head.size() + sending.body.size();
        if (sending.sent >= total) return true;
        iovec parts[2];
        int count = 0;
        if (sending.sent < sending.head.size())
            parts[count++] = {sending.head.data() + sending.sent, sending.head.size() - sending.sent};
        const std::size_t body_sent = sending.sent > sending.head.size() ? sending.sent - sending.head.size() : 0;
        if (body_sent < sending.body.size())
            parts[count++] = {sending.body.data() + body_sent, sending.body.size() - body_sent};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(sending.socket.fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sending.sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool fully_sent(const Sending& sending) { return sending.sent >= sending.head.size() + sending.body.size(); }

// The worker threads that are answering, and the answers they hand to the
// polling thread. Shared with them, since a detached worker may end after
// the loop that started it.
struct Workers {
    explicit Workers(std::size_t max_bodies) : bodies(max_bodies) {}
    BodyBudget bodies;  // the bodies read and not yet answered, every connection's
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t active = 0;
    std::vector<Sending> handed;  // answers not sent whole, for the polling thread
    int wake = -1;                // written to tell the polling thread
};

// One job of a worker: a complete request to answer, or a refusal to send.
struct Job {
    tcp::Socket socket;
    std::optional<Request> request;
    std::optional<Response> refusal;
    std::optional<BodyBudget::Share> body_share;  // what the request's body holds of the budget
};

// Frees a worker's slot. Called before the connection closes or is handed
// on, so that a client that has read its whole answer finds the slot free
// for its next request.
void free_slot(Workers& workers) {
    std::lock_guard lock(workers.mutex);
    --workers.active;
    workers.idle.notify_all();
}

// Answers the job, then frees the worker's slot (exactly once).
void work(Job& job, const Handler& handler, Workers& workers, std::chrono::milliseconds write_time) {
    std::optional<Response> response = job.request ? handler(*job.request) : std::move(job.refusal);
    const bool answered_request = job.request.has_value();
    // The request's body is done with: its bytes go back to the budget.
    job.request.reset();
    job.body_share.reset();
    if (!response) return free_slot(workers);
    if (!answered_request) {
        // A refusal is short: it is sent whole, then what the client still sends is dropped.
        if (tcp::set_blocking(job.socket, true) && tcp::set_timeouts(job.socket, kDrainTime, write_time) &&
            tcp::write_all(job.socket, render(*response)))
            drain(job.socket);
        return free_slot(workers);
    }
    Sending sending{std::move(job.socket), head_of(*response), std::move(response->body), 0,
                    Clock::now() + write_time};
    if (!send_available(sending) || fully_sent(sending)) {
        free_slot(workers);
        return;  // the connection closes here, after the slot is free
    }
    // The client reads slower than the answer comes: the polling thread sends
    // the rest, and this worker is free for the next request.
    std::lock_guard lock(workers.mutex);
    --workers.active;
    workers.idle.notify_all();
    workers.handed.push_back(std::move(sending));
    const std::uint64_t one = 1;
    (void)!::write(workers.wake, &one, sizeof one);
}

struct Waiting {
    tcp::Socket socket;
    RequestReader reader;
    Clock::time_point deadline;
};

struct Closing {
    tcp::Socket socket;
    Clock::time_point deadline;
    std::size_t dropped = 0;
};

// Drops what a refused connection has sent so far; false once it has closed
// its side, failed or sent more than the drain bound, and it can go.
bool drop_available(Closing& connection) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(connection.socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            connection.dropped += static_cast<std::size_t>(n);
            if (connection.dropped > kDrainBytes) return false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Reads what the connection has sent so far, without blocking: the head
// through a small buffer, the body straight into its own.
State read_available(Waiting& connection) {
    char buffer[16384];
    for (;;) {
        if (connection.reader.in_body()) {
            ssize_t n = 0;
            std::size_t received = 0;
            const State state = connection.reader.receive_body(
                [&](char* to, std::size_t room) {
                    n = ::recv(connection.socket.fd(), to, room, 0);
                    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{0};
                },
                received);
            if (n > 0) {
                if (state != State::More) return state;
                continue;
            }
            if (n == 0) return connection.reader.finish();
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return State::More;
            return State::Drop;
        }
        const ssize_t n = ::recv(connection.socket.fd(), buffer, sizeof buffer, 0);
        if (n > 0) {
            const State state = connection.reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            if (state != State::More) return state;
            continue;
        }
        if (n == 0) return connection.reader.finish();
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return State::More;
        return State::Drop;  // the connection failed: nothing can be answered on it
    }
}

}  // namespace

std::string render(const Response& response) {
    std::string out = head_of(response);
    out += response.body;
    return out;
}

State RequestReader::feed(std::string_view bytes) {
    if (state_ != State::More) return state_;
    if (!bytes.empty()) received_ = true;
    if (in_body_) return state_ = body_bytes(bytes);
    pending_.append(bytes);
    std::size_t start = 0;
    while (state_ == State::More && !in_body_) {
        const auto newline = pending_.find('\n', start);
        if (newline == std::string::npos) break;
        state_ = line(std::string_view(pending_).substr(start, newline + 1 - start));
        start = newline + 1;
    }
    pending_.erase(0, start);
    if (state_ != State::More) return state_;
    if (in_body_) {
        const std::string rest = std::move(pending_);
        pending_.clear();
        return state_ = body_bytes(rest);
    }
    // The line not finished yet already counts against the limits.
    if (pending_.size() > limits_.max_line || head_bytes_ + pending_.size() > limits_.max_head)
        return state_ = State::HeadTooLarge;
    return state_;
}

State RequestReader::finish() {
    if (state_ != State::More) return state_;
    if (!received_) return state_ = State::Drop;
    if (!in_body_) {
        const std::string last = std::move(pending_);
        pending_.clear();
        if (!last.empty()) state_ = line(last);
        if (state_ == State::More && !in_body_) state_ = end_of_head();
    }
    // A body shorter than its declared length.
    if (state_ == State::More) state_ = State::Incomplete;
    return state_;
}

State RequestReader::line(std::string_view text) {
    head_bytes_ += text.size();
    if (text.size() > limits_.max_line || head_bytes_ > limits_.max_head) return State::HeadTooLarge;
    if (!text::is_valid_utf8(text)) return State::NotText;
    if (!have_request_line_) {
        have_request_line_ = true;
        const auto words = text::split_whitespace(text);
        request_.method = words.empty() ? "" : words[0];
        request_.path = words.size() < 2 ? "/" : words[1];
        return State::More;
    }
    if (text == "\n" || text == "\r\n") return end_of_head();
    const std::string lower = text::ascii_lower(text);
    if (auto value = header_value(text, lower, kContentLength)) {
        const auto length = text::parse_u64(*value, true);
        if (!length) return State::UnreadableLength;
        content_length_ = *length;
        has_length_ = true;
    } else if (lower.starts_with("transfer-encoding:")) {
        has_encoding_ = true;
    } else if (auto host = header_value(text, lower, "host:")) {
        request_.hosts.emplace_back(*host);
    } else if (auto origin = header_value(text, lower, "origin:")) {
        request_.origins.emplace_back(*origin);
    }
    return State::More;
}

State RequestReader::end_of_head() {
    in_body_ = true;
    // Without a declared length the end of the body is unknown: reading it
    // as empty would hand on a request that is not the one sent.
    if (has_encoding_ || (request_.method == "POST" && !has_length_)) return State::LengthRequired;
    if (content_length_ > limits_.max_body) return State::BodyTooLarge;
    const auto length = static_cast<std::size_t>(content_length_);
    if (budget_ && length > 0) {
        share_ = budget_->take(length);
        if (!share_) return State::Busy;
    }
    // Reserved, not written: the pages are the system's only as bytes come.
    body_.reserve(length);
    return body_bytes({});
}

State RequestReader::body_bytes(std::string_view bytes) {
    const std::size_t need = static_cast<std::size_t>(content_length_) - body_.size();
    body_.append(bytes.substr(0, std::min(need, bytes.size())));
    if (body_.size() < content_length_) return State::More;
    return body_complete();
}

State RequestReader::body_complete() {
    // A body of text, the usual one, is handed on as it is; only one that is
    // not valid UTF-8 is copied to be mended.
    if (text::is_valid_utf8(body_))
        request_.body = std::move(body_);
    else
        request_.body = text::decode_lossy(body_);
    body_ = std::string();
    return State::Done;
}

std::optional<BodyBudget::Share> BodyBudget::take(std::size_t bytes) {
    std::size_t held = held_.load();
    do {
        if (bytes > limit_ || held > limit_ - bytes) return std::nullopt;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return Share(this, bytes);
}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        give_back();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = other.bytes_;
    }
    return *this;
}

void BodyBudget::Share::give_back() {
    if (budget_) budget_->held_ -= bytes_;
    budget_ = nullptr;
}

std::string pct_decode(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return text::decode_lossy(bytes);
}

std::map<std::string, std::string> parse_form(std::string_view body, std::span<const std::string_view> keep) {
    std::map<std::string, std::string> fields;
    // The pieces are visited in place: nothing is built for one left out.
    while (!body.empty()) {
        const std::size_t amp = body.find('&');
        const std::string_view piece = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        std::string key = pct_decode(piece.substr(0, equals));
        if (!keep.empty() && std::find(keep.begin(), keep.end(), key) == keep.end()) continue;
        fields[std::move(key)] = pct_decode(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
    }
    return fields;
}

bool is_local_authority(std::string_view authority, std::uint16_t port) {
    const std::string lower = text::ascii_lower(authority);
    std::string_view host = lower;
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos) {
        if (port != 80) return false;
    } else {
        if (host.substr(colon + 1) != std::to_string(port)) return false;
        host = host.substr(0, colon);
    }
    return host == "127.0.0.1" || host == "localhost";
}

bool is_local_request(const Request& request, std::uint16_t port) {
    if (request.hosts.size() != 1 || !is_local_authority(request.hosts.front(), port)) return false;
    if (request.origins.empty()) return true;
    if (request.origins.size() != 1) return false;
    constexpr std::string_view scheme = "http://";
    const std::string origin = text::ascii_lower(request.origins.front());
    return origin.starts_with(scheme) && is_local_authority(std::string_view(origin).substr(scheme.size()), port);
}

Result<void> run(const tcp::Socket& listener, const Limits& limits, const ServerHooks& hooks, std::stop_token stop) {
    // The wake-up counter: a descriptor that is not a socket.
    const files::Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (wake.fd < 0) return fail(syserr::text(errno));
    std::stop_callback on_stop(stop, [&wake] {
        const std::uint64_t one = 1;
        (void)!::write(wake.fd, &one, sizeof one);
    });

    auto workers = std::make_shared<Workers>(limits.max_bodies);
    workers->wake = wake.fd;
    auto handler = std::make_shared<const Handler>(hooks.handle);

    // The refused connections: their answer sent and their side shut, what
    // they still send is dropped until they close or their moment is over,
    // oldest first (so also by deadline).
    std::deque<Closing> closing;
    const auto refuse = [&](tcp::Socket socket, const Response& answer) {
        send_now(socket, render(answer));
        ::shutdown(socket.fd(), SHUT_WR);
        if (limits.max_closing == 0) return;
        if (closing.size() >= limits.max_closing) closing.pop_front();
        closing.push_back(Closing{std::move(socket), Clock::now() + kDrainTime});
    };

    const auto start = [&](Job job) {
        {
            std::lock_guard lock(workers->mutex);
            if (workers->active >= limits.max_workers) {
                refuse(std::move(job.socket), job.request ? busy() : *job.refusal);
                return;
            }
            ++workers->active;
        }
        try {
            std::thread([job = std::move(job), handler, workers, write_time = limits.write_time]() mutable {
                work(job, *handler, *workers, write_time);
            }).detach();
        } catch (const std::system_error&) {
            free_slot(*workers);  // the job, and its socket, went with the thread that could not start
        }
    };

    // What became of a connection whose request is read as far as it goes.
    const auto settle = [&](Waiting& w, State state) {
        switch (state) {
            case State::More: return false;
            case State::Done:
                start(Job{std::move(w.socket), w.reader.take(), std::nullopt, w.reader.take_share()});
                break;
            case State::Drop: break;
            // No worker is needed to say so, and none is taken.
            case State::Busy: refuse(std::move(w.socket), busy()); break;
            default: start(Job{std::move(w.socket), std::nullopt, refusal_for(state), std::nullopt}); break;
        }
        return true;
    };

    // The connections still sending their request, oldest first (so also by
    // deadline), and the answers still being read by their clients, oldest
    // first (by deadline too: each has the same time from its handing over).
    std::deque<Waiting> waiting;
    std::deque<Sending> sending;
    std::vector<pollfd> fds;
    Result<void> outcome;
    while (!stop.stop_requested()) {
        {
            std::lock_guard lock(workers->mutex);
            for (Sending& handed : workers->handed) {
                if (sending.size() >= limits.max_sending) sending.pop_front();
                if (limits.max_sending > 0) sending.push_back(std::move(handed));
            }
            workers->handed.clear();
        }
        const auto now = Clock::now();
        const Response late = timed_out();
        while (!waiting.empty() && waiting.front().deadline <= now) {
            Waiting& w = waiting.front();
            if (!settle(w, read_available(w)) && w.reader.started()) refuse(std::move(w.socket), late);
            waiting.pop_front();
        }
        while (!closing.empty() && closing.front().deadline <= now) closing.pop_front();
        // An answer not read whole in its time is cut.
        while (!sending.empty() && sending.front().deadline <= now) sending.pop_front();

        fds.clear();
        fds.push_back({wake.fd, POLLIN, 0});
        fds.push_back({listener.fd(), POLLIN, 0});
        for (const Waiting& w : waiting) fds.push_back({w.socket.fd(), POLLIN, 0});
        for (const Closing& c : closing) fds.push_back({c.socket.fd(), POLLIN, 0});
        for (const Sending& o : sending) fds.push_back({o.socket.fd(), POLLOUT, 0});
        std::optional<Clock::time_point> next;
        const auto sooner = [&next](Clock::time_point t) {
            if (!next || t < *next) next = t;
        };
        if (!waiting.empty()) sooner(waiting.front().deadline);
        if (!closing.empty()) sooner(closing.front().deadline);
        if (!sending.empty()) sooner(sending.front().deadline);
        int timeout = -1;
        if (next) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 1, 60'000));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            outcome = fail(syserr::text(errno));
            break;
        }
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(wake.fd, &count, sizeof count);
        }

        // The answers being read and the refused connections first: the
        // loop below may add to the refused ones.
        const std::size_t first_closing = 2 + waiting.size();
        const std::size_t first_sending = first_closing + closing.size();
        std::deque<Sending> still_sending;
        for (std::size_t i = 0; i < sending.size(); ++i) {
            if (fds[first_sending + i].revents != 0 && (!send_available(sending[i]) || fully_sent(sending[i])))
                continue;
            still_sending.push_back(std::move(sending[i]));
        }
        sending = std::move(still_sending);

        std::deque<Closing> still_closing;
        for (std::size_t i = 0; i < closing.size(); ++i) {
            if (fds[first_closing + i].revents != 0 && !drop_available(closing[i])) continue;
            still_closing.push_back(std::move(closing[i]));
        }
        closing = std::move(still_closing);

        std::deque<Waiting> still;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Waiting& w = waiting[i];
            if (fds[i + 2].revents != 0 && settle(w, read_available(w))) continue;
            still.push_back(std::move(w));
        }
        waiting = std::move(still);

        if (fds[1].revents == 0) continue;
        // A bounded batch, so that a flood of connections cannot starve the others.
        for (int n = 0; n < 256; ++n) {
            auto accepted = tcp::accept(listener);
            if (!accepted) {
                if (hooks.accept_failed) hooks.accept_failed(accepted.error());
                // Out of descriptors, most likely: a refused connection, then
                // the oldest waiting one (answered "503"), then the oldest
                // answer being read, gives its own back; with none to give,
                // pause before trying again. The newcomer waits in the
                // listener's queue meanwhile.
                if (!closing.empty()) {
                    closing.pop_front();
                } else if (!waiting.empty()) {
                    send_now(waiting.front().socket, render(busy()));
                    waiting.pop_front();
                } else if (!sending.empty()) {
                    sending.pop_front();
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                break;
            }
            if (!*accepted) break;
            if (waiting.size() >= limits.max_waiting) {
                Waiting& oldest = waiting.front();
                if (!settle(oldest, read_available(oldest))) refuse(std::move(oldest.socket), busy());
                waiting.pop_front();
            }
            waiting.push_back(Waiting{std::move(**accepted), RequestReader(limits, &workers->bodies), Clock::now() + limits.read_time});
        }
    }

    closing.clear();
    waiting.clear();
    sending.clear();
    std::unique_lock lock(workers->mutex);
    workers->idle.wait(lock, [&] { return workers->active == 0; });
    workers->handed.clear();
    return outcome;
}

}  // namespace vorlane::server
