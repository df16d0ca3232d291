// desktop-harness: runs one command of vorlane-desktop through the same
// router as the window, with a sink that records events and a consent dialog
// that answers from a script, and prints what happened as JSON lines:
//   {"event":NAME,"payload":VALUE}      each event, as it is sent
//   {"dialog":{...},"answer":"accept"}  each consent asked
//   {"result":VALUE} or {"error":TEXT}  the command's answer, last
// Usage: desktop-harness [--consent=accept,decline,…] COMMAND ['JSON']
// Exit status: 0 for a result, 1 for an error, 2 for a usage problem.
//
// With --session instead of a command, it first runs the start-up step of the
// window (the workspace made, interrupted builds paused), then reads calls from standard input,
// one JSON object per line {"command":NAME,"args":{…}} of at most 4 MiB
// (each text in it at most 1 MiB), and dispatches each
// at once, as the page does, while the earlier ones may still run; each
// answer is printed as {"call":N,"result":VALUE} or {"call":N,"error":TEXT},
// N counting the calls from 1. It ends once standard input is closed and
// every call has been answered, with status 0.
// It is a test tool: never installed.
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "router.hpp"
#include "runtime.hpp"
#include "startup.hpp"
#include "support/json.hpp"
#include "support/line_reader.hpp"
#include "support/text.hpp"

namespace {

using vorlane::json::OrderedJson;

std::mutex print_lock;

void print_line(const OrderedJson& line) {
    std::lock_guard guard(print_lock);
    std::fputs((vorlane::json::dump_compact(line) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class RecordingSink final : public vorlane::desktop::EventSink {
public:
    void emit(std::string_view event, const OrderedJson& payload) noexcept override {
        try {
            OrderedJson line = OrderedJson::object();
            line["event"] = std::string(event);
            line["payload"] = payload;
            print_line(line);
        } catch (...) {
        }
    }
};

// Answers consents in the scripted order; once the script runs out, declines.
class ScriptedDialog final : public vorlane::desktop::ConsentDialog {
public:
    explicit ScriptedDialog(std::vector<bool> answers) : answers_(std::move(answers)) {}
    bool ask(const vorlane::desktop::ConsentQuestion& q) override {
        const bool accept = next_ < answers_.size() && answers_[next_];
        ++next_;
        OrderedJson dialog = OrderedJson::object();
        dialog["title"] = q.title;
        dialog["message"] = q.message;
        dialog["accept"] = q.accept_label;
        dialog["decline"] = q.decline_label;
        OrderedJson line = OrderedJson::object();
        line["dialog"] = dialog;
        line["answer"] = accept ? "accept" : "decline";
        print_line(line);
        return accept;
    }

private:
    std::vector<bool> answers_;
    std::size_t next_ = 0;
};

// Every call read from standard input, answered as it ends.
int run_session(vorlane::desktop::Router& router) {
    std::mutex lock;
    std::condition_variable answered;
    std::size_t pending = 0;
    std::size_t calls = 0;
    std::string text;
    std::string error;
    // A line is bounded before it is held or read as JSON: a longer one is
    // skipped up to its line feed and answered with a refusal.
    vorlane::files::LineReader reader(0, vorlane::desktop::kMaxCallBytes);
    for (;;) {
        const auto status = reader.next(text, error);
        if (status == vorlane::files::LineReader::Status::End) break;
        if (status == vorlane::files::LineReader::Status::Error) {
            std::fprintf(stderr, "desktop-harness : lecture de l'entrée impossible : %s\n", error.c_str());
            break;
        }
        const bool too_long = status == vorlane::files::LineReader::Status::TooLong;
        if (!too_long && vorlane::text::trim(text).empty()) continue;
        const std::size_t call = ++calls;
        auto answer = [&, call](const vorlane::desktop::Reply& r) {
            OrderedJson line = OrderedJson::object();
            line["call"] = call;
            if (r)
                line["result"] = *r;
            else
                line["error"] = r.error();
            print_line(line);
        };
        if (too_long) {
            answer(vorlane::fail(vorlane::desktop::call_too_long()));
            continue;
        }
        if (auto refusal = vorlane::desktop::refuse_call_text(text)) {
            answer(vorlane::fail(std::move(*refusal)));
            continue;
        }
        auto parsed = vorlane::json::parse_strict(text);
        if (!parsed || !parsed->is_object() || !parsed->contains("command") || !(*parsed)["command"].is_string()) {
            answer(vorlane::fail("appel illisible : " + vorlane::text::escape_controls(vorlane::text::take_chars(text, 200))));
            continue;
        }
        const std::string command = (*parsed)["command"];
        vorlane::json::Json arguments = parsed->value("args", vorlane::json::Json::object());
        {
            std::lock_guard guard(lock);
            ++pending;
        }
        const bool known = router.dispatch(command, std::move(arguments), [&, answer](vorlane::desktop::Reply r) {
            answer(r);
            std::lock_guard guard(lock);
            --pending;
            answered.notify_all();
        });
        if (!known) {
            answer(vorlane::fail(vorlane::desktop::command_not_found(command)));
            std::lock_guard guard(lock);
            --pending;
        }
    }
    std::unique_lock guard(lock);
    answered.wait(guard, [&] { return pending == 0; });
    return 0;
}

int usage(const std::string& problem) {
    std::fprintf(stderr, "desktop-harness : %s\nusage : desktop-harness [--consent=accept,decline,…] COMMANDE ['JSON'] | --session\n",
                 problem.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::vector<bool> answers;
    while (!args.empty() && args.front().starts_with("--consent=")) {
        for (const std::string& word : vorlane::text::split(args.front().substr(10), ",")) {
            if (word != "accept" && word != "decline") return usage("réponse de consentement inconnue : " + word);
            answers.push_back(word == "accept");
        }
        args.erase(args.begin());
    }
    if (args.size() == 1 && args[0] == "--session") {
        vorlane::desktop::prepare_workspace(stderr);
        RecordingSink sink;
        ScriptedDialog dialog(std::move(answers));
        vorlane::desktop::WorkerPool pool(32);
        vorlane::desktop::Router router({sink, dialog}, pool);
        return run_session(router);
    }
    if (args.empty() || args.size() > 2) return usage("une commande et au plus un objet JSON attendus");
    const std::string command(args[0]);
    vorlane::json::Json arguments = vorlane::json::Json::object();
    if (args.size() == 2) {
        if (auto refusal = vorlane::desktop::refuse_call_text(args[1])) return usage(*refusal);
        auto parsed = vorlane::json::parse_strict(args[1]);
        if (!parsed) return usage("JSON illisible : " + parsed.error());
        arguments = std::move(*parsed);
    }

    RecordingSink sink;
    ScriptedDialog dialog(std::move(answers));
    vorlane::desktop::WorkerPool pool(8);
    vorlane::desktop::Router router({sink, dialog}, pool);

    std::promise<vorlane::desktop::Reply> answered;
    auto reply = answered.get_future();
    const bool known = router.dispatch(command, std::move(arguments),
                                       [&answered](vorlane::desktop::Reply r) { answered.set_value(std::move(r)); });
    const vorlane::desktop::Reply outcome =
        known ? reply.get() : vorlane::desktop::Reply(vorlane::fail(vorlane::desktop::command_not_found(command)));
    OrderedJson line = OrderedJson::object();
    if (outcome)
        line["result"] = *outcome;
    else
        line["error"] = outcome.error();
    print_line(line);
    return outcome ? 0 : 1;
}
