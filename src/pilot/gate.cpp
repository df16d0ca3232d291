#include "pilot/gate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "pilot/pilot_config.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/clock.hpp"

namespace vorlane::pilot {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFeedbackChars = 4000;
constexpr std::string_view kTruncated = "\n[diagnostic tronqué]";
constexpr std::string_view kNoDiagnostic = "(aucun diagnostic textuel)";
constexpr auto kPoll = std::chrono::milliseconds(100);

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kRewrites = {{
    {"&&", "[and]"},
    {"||", "[or]"},
    {"$(", "[subshell]"},
    {"`", "'"},
    {"rm -rf", "[commande supprimée]"},
    {"git push", "[commande git supprimée]"},
    {"git checkout", "[commande git supprimée]"},
    {"git reset --hard", "[commande git supprimée]"},
    {"curl ", "[appel réseau supprimé] "},
    {"wget ", "[appel réseau supprimé] "},
    {"sudo ", "[élévation supprimée] "},
}};

// Creates the file empty (or empties it) so the command's output has a home.
Result<void> create_empty(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(files::error_text({errno, std::generic_category()}));
    ::close(fd);
    return {};
}

// Up to `budget` bytes of the file as text. A character cut by the bound is
// left out whole and invalid bytes become U+FFFD, so a long or binary output
// still tells the agent what happened. Returns the text and how many bytes of
// the budget the file used (all of it when the file reached the bound).
std::pair<std::string, std::size_t> bounded_text(const fs::path& path, std::size_t budget) {
    // Three bytes past the bound show whether a character straddles it.
    auto raw = files::read_prefix(path, budget + 3);
    if (!raw) return {"", 0};
    if (raw->size() <= budget) return {text::decode_lossy(*raw), raw->size()};
    return {text::decode_lossy(text::cut_bytes(*raw, budget)), budget};
}

std::string gate_output(const fs::path& out, const fs::path& err) {
    auto [text, used] = bounded_text(out, kGateOutputBytes);
    if (used < kGateOutputBytes) text += bounded_text(err, kGateOutputBytes - used).first;
    return text;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

Result<void> validate_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return fail("les chemins autorisés doivent être relatifs");
    for (const auto& part : text::split(path, "/"))
        if (part == "..") return fail("un chemin autorisé ne peut pas remonter avec ..");
    return {};
}

std::string sanitize_feedback(std::string_view output) {
    std::string kept;
    std::size_t count = 0;
    bool in_escape = false;
    std::size_t pos = 0;
    while (pos < output.size()) {
        const std::size_t start = pos;
        const char32_t c = text::next_char(output, pos);
        if (in_escape) {
            // An escape sequence ends with its first character from "@" to "~".
            if (c >= 64 && c <= 126) in_escape = false;
            continue;
        }
        if (c == 0x1B) {
            in_escape = true;
            continue;
        }
        if (c != '\n' && c != '\t' && (c <= 31 || (c >= 127 && c <= 159))) continue;
        kept.append(output.substr(start, pos - start));
        if (++count == kFeedbackChars) {
            kept.append(kTruncated);
            break;
        }
    }
    for (const auto& [from, to] : kRewrites) kept = text::replace_all(kept, from, to);
    if (text::trim(kept).empty()) return std::string(kNoDiagnostic);
    return kept;
}

Result<CommandGate> CommandGate::make(fs::path project_dir, std::vector<std::string> commands) {
    if (commands.empty()) return fail("aucun gate fourni");
    for (const auto& c : commands)
        if (auto ok = validate_gate_command(c); !ok) return std::unexpected(ok.error());
    return CommandGate(std::move(project_dir), std::move(commands));
}

Result<GateReport> CommandGate::evaluate(std::chrono::nanoseconds limit,
                                         const std::optional<fs::path>& stop_file) const {
    const auto start = std::chrono::steady_clock::now();
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    for (const auto& command : commands_) {
        const auto left = limit - (std::chrono::steady_clock::now() - start);
        if (left <= std::chrono::nanoseconds::zero())
            return GateReport{command, "gate global arrivé à expiration", std::nullopt, false, true};

        const std::string id = std::to_string(message::unique_id());
        const fs::path out_file = tmp / ("vorlane-gate-" + id + ".out");
        const fs::path err_file = tmp / ("vorlane-gate-" + id + ".err");
        if (auto made = create_empty(out_file); !made) return fail("sortie gate : " + made.error());
        if (auto made = create_empty(err_file); !made) {
            remove_quietly(out_file);
            return fail("erreur gate : " + made.error());
        }
        auto cleanup = [&] {
            remove_quietly(out_file);
            remove_quietly(err_file);
        };

        process::Command child;
        child.program = "sh";
        child.args = {"-lc", command};
        child.cwd = project_dir_;
        child.env_set = {{"VORLANE_PILOT", "1"}};
        child.stdout_file = out_file;
        child.stderr_file = err_file;
        process::Options options;
        options.limit = left;
        options.poll = kPoll;
        options.cancel = [&stop_file] { return cancelled(stop_file); };
        // The child runs in its own process group: whatever it started is
        // killed with it at the limit, on cancellation and when it ends.
        auto ran = process::run(child, options);

        // The stop file is looked at before the end of the command: one that
        // appeared while the command was finishing still cancels the gate.
        if (ran && cancelled(stop_file)) {
            cleanup();
            return fail("gate annulé");
        }
        bool timed_out = false;
        std::optional<std::int32_t> exit_code;
        if (ran) {
            if (ran->signal == 0) exit_code = ran->exit_code;
        } else {
            using Kind = process::Error::Kind;
            switch (ran.error().kind) {
                case Kind::Cancelled: cleanup(); return fail("gate annulé");
                case Kind::TimedOut: timed_out = true; break;
                case Kind::Start:
                    cleanup();
                    return fail("gate « " + command + " » impossible : " + ran.error().message);
                case Kind::Wait:
                case Kind::Read: cleanup(); return fail("attente gate : " + ran.error().message);
            }
        }
        std::string output = sanitize_feedback(gate_output(out_file, err_file));
        cleanup();
        if (exit_code == 0 && !timed_out) continue;
        return GateReport{command, std::move(output), exit_code, false, timed_out};
    }
    return GateReport{text::join(commands_, " ; puis "), "", 0, true, false};
}

}  // namespace vorlane::pilot
