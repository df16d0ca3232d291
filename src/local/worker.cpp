#include "local/worker.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "local/ollama.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/config.hpp"
#include "workspace/message.hpp"

namespace vorlane::worker {

namespace {

bool same_name(std::string_view a, std::string_view b) { return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b); }

// What others wrote (a message's sender and body, the model's answer or error)
// and the worker's own arguments are shown with their control characters
// escaped: a message can neither recolour the terminal nor set its title.
std::string shown(std::string_view raw) { return text::escape_controls(raw, true); }

// Answers one message and marks it read; only a marker that cannot be written stops the worker.
FileResult<void> handle(const bus::Bus& bus, const ollama::Ollama& client, std::string_view name,
                        const std::filesystem::path& path) {
    const auto msg = message::parse(files::read_text_or_empty(path));
    if (!same_name(msg.from, name) && !is_reply(msg.subject)) {
        std::fputs(fmt::format("  ← {}: {}\n", shown(msg.from), shown(trunc(msg.body, 70))).c_str(), stdout);
        std::fflush(stdout);
        auto answer = client.generate(prompt_for(msg.subject, msg.body), SYSTEM);
        if (!answer) {
            std::fputs(fmt::format("  ✗ ollama: {}\n", shown(answer.error())).c_str(), stderr);
            (void)bus.send(name, msg.from, "erreur", "(indisponible : " + answer.error() + ")");
        } else {
            const std::string reply = strip_reasoning(*answer);
            const std::string subject = "re: " + msg.subject;
            // A reply that cannot be sent is dropped: the message is still
            // marked read, so that it is answered at most once.
            (void)bus.send(name, msg.from, subject, reply);
            (void)bus.broadcast(name, subject, "@" + msg.from + " " + reply);
            std::fputs(fmt::format("  → {}\n", shown(trunc(reply, 90))).c_str(), stdout);
        }
        std::fflush(stdout);
    }
    return files::write_atomic(bus::done_marker(path), "");
}

}  // namespace

std::string trunc(std::string_view text, std::size_t max) {
    if (text::char_count(text) <= max) return std::string(text);
    return text::take_chars(text, max) + "…";
}

std::string prompt_for(std::string_view subject, std::string_view body) {
    if (subject.empty() || subject == "message") return std::string(body);
    return "[" + std::string(subject) + "] " + std::string(body);
}

std::string strip_reasoning(std::string_view answer) {
    const auto open = answer.find("<think>");
    if (open != std::string_view::npos) {
        const auto close = answer.find("</think>", open);
        if (close != std::string_view::npos) {
            const std::string outside = std::string(answer.substr(0, open)) + std::string(answer.substr(close + 8));
            return std::string(text::trim(outside));
        }
    }
    return std::string(text::trim(answer));
}

bool is_reply(std::string_view subject) {
    const std::string lowered = text::ascii_lower(text::trim(subject));
    return lowered.starts_with("re:") || lowered == "erreur";
}

FileResult<void> run(std::string_view name, std::string_view model, const Loop& loop) {
    auto bus = bus::Bus::make(config::Workspace::resolve());
    if (!bus) return std::unexpected(bus.error());
    const auto client = ollama::Ollama::make(std::string(model));
    // Printed with stdio, which tells a failed write by its result: fmt's
    // printing throws, and a full disk or a closed pipe would end the worker.
    // The name and the model are one-line values a person typed: a line
    // break in them is shown escaped, never as a line of the worker's own.
    std::fputs(fmt::format("🤖 agent « {} » en ligne via Ollama/{}\n   veille TO-{}-…  (Ctrl-C pour stopper)\n",
                           text::escape_controls(name), text::escape_controls(model),
                           text::escape_controls(text::upper(name)))
                   .c_str(),
               stdout);
    std::fflush(stdout);

    while (true) {
        auto inbox = bus->inbox(name);
        if (!inbox) return std::unexpected(inbox.error());
        for (const auto& path : *inbox)
            if (auto marked = handle(*bus, client, name, path); !marked) return marked;
        if (!loop.keep_going()) return {};
        loop.sleep(loop.pause);
    }
}

}  // namespace vorlane::worker
