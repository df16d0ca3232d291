#include "pilot/gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "pilot/pilot_config.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"
#include "support/stale_files.hpp"
#include "support/text.hpp"
#include "support/clock.hpp"

namespace vorlane::pilot {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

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

// The command's outputs live in a private folder of the evaluation in the
// shared temporary folder: "vorlane-gate-<mark of this process>.<random>".
// The folder is reached only through the descriptor opened as it was made:
// the command may rename it or put a link at its path, and its outputs are
// still made, read and removed in the folder itself, never where the path
// now leads.
constexpr std::string_view kScratchPrefix = "vorlane-gate-";

// One output of a command: a file of the private folder, made new for this
// user alone and held open. The command writes to the descriptor it is
// handed and the report is read back from it.
struct OutputFile {
    int folder = -1;
    std::string name;
    files::Fd fd;

    OutputFile(int folder_fd, std::string file_name) : folder(folder_fd), name(std::move(file_name)) {}
    OutputFile(OutputFile&&) = default;
    ~OutputFile() {
        if (fd.fd >= 0) ::unlinkat(folder, name.c_str(), 0);
    }
};

// Makes the file, which must not exist yet, in the folder held at `folder`.
Result<OutputFile> create_output(int folder, std::string name) {
    OutputFile file(folder, std::move(name));
    constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    file.fd = files::Fd{::openat(folder, file.name.c_str(), kFlags, 0600)};
    if (file.fd.fd < 0) return fail(files::error_text({errno, std::generic_category()}));
    return file;
}

// What killed evaluations left in the shared temporary folder: private
// folders whose process has ended, and the output files that earlier
// versions wrote there directly ("vorlane-gate-<id>.out" and ".err", the id
// counting nanoseconds), a day after they were made. Looked for at the
// first evaluation of a process and then at most once a minute.
void sweep_leftovers() {
    if (!stale_files::sweep_due((scratch::temporary_folder() / kScratchPrefix).native())) return;
    scratch::sweep(kScratchPrefix);
    const std::uint64_t day_ago = message::now_nanos() - std::min<std::uint64_t>(message::now_nanos(), 86400ull * 1000000000ull);
    std::vector<fs::path> old;
    (void)files::for_each_entry(scratch::temporary_folder(), [&](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kScratchPrefix) || !(name.ends_with(".out") || name.ends_with(".err"))) return;
        const auto id = text::parse_u64(std::string_view(name).substr(kScratchPrefix.size(),
                                                                      name.size() - kScratchPrefix.size() - 4));
        struct stat st{};
        if (id && *id < day_ago && ::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            old.push_back(entry.path());
    });
    for (const fs::path& file : old) remove_quietly(file);
}

// Up to `budget` bytes of the file as text. A character cut by the bound is
// left out whole and invalid bytes become U+FFFD, so a long or binary output
// still tells the agent what happened. Returns the text and how many bytes of
// the budget the file used (all of it when the file reached the bound).
std::pair<std::string, std::size_t> bounded_text(const OutputFile& file, std::size_t budget) {
    // Three bytes past the bound show whether a character straddles it.
    auto raw = files::read_prefix(file.fd.fd, budget + 3);
    if (!raw) return {"", 0};
    if (raw->size() <= budget) return {text::decode_lossy(*raw), raw->size()};
    return {text::decode_lossy(text::cut_bytes(*raw, budget)), budget};
}

std::string gate_output(const OutputFile& out, const OutputFile& err) {
    auto [text, used] = bounded_text(out, kGateOutputBytes);
    if (used < kGateOutputBytes) text += bounded_text(err, kGateOutputBytes - used).first;
    return text;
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
    sweep_leftovers();
    auto scratch = scratch::Folder::make(kScratchPrefix);
    if (!scratch) return fail("sortie gate : " + scratch.error());
    std::size_t index = 0;
    for (const auto& command : commands_) {
        const auto left = limit - (std::chrono::steady_clock::now() - start);
        if (left <= std::chrono::nanoseconds::zero())
            return GateReport{command, "gate global arrivé à expiration", std::nullopt, false, true};

        // Each output file goes, through the folder's descriptor, as soon as
        // its command is done with.
        const std::string id = std::to_string(++index);
        auto out = create_output(scratch->fd(), "sortie-" + id);
        if (!out) return fail("sortie gate : " + out.error());
        auto err = create_output(scratch->fd(), "erreur-" + id);
        if (!err) return fail("erreur gate : " + err.error());

        process::Command child;
        child.program = "sh";
        child.args = {"-lc", command};
        child.cwd = project_dir_;
        child.env_set = {{"VORLANE_PILOT", "1"}};
        child.stdout_fd = out->fd.fd;
        child.stderr_fd = err->fd.fd;
        process::Options options;
        options.limit = left;
        options.poll = kPoll;
        options.cancel = [&stop_file] { return cancelled(stop_file); };
        // The child runs in its own process group: whatever it started is
        // killed with it at the limit, on cancellation and when it ends.
        auto ran = process::run(child, options);

        // The stop file is looked at before the end of the command: one that
        // appeared while the command was finishing still cancels the gate.
        if (ran && cancelled(stop_file)) return fail("gate annulé");
        bool timed_out = false;
        std::optional<std::int32_t> exit_code;
        if (ran) {
            if (ran->signal == 0) exit_code = ran->exit_code;
        } else {
            using Kind = process::Error::Kind;
            switch (ran.error().kind) {
                case Kind::Cancelled: return fail("gate annulé");
                case Kind::TimedOut: timed_out = true; break;
                case Kind::Start: return fail("gate « " + command + " » impossible : " + ran.error().message);
                case Kind::Wait:
                case Kind::Read: return fail("attente gate : " + ran.error().message);
            }
        }
        std::string output = sanitize_feedback(gate_output(*out, *err));
        if (exit_code == 0 && !timed_out) continue;
        return GateReport{command, std::move(output), exit_code, false, timed_out};
    }
    return GateReport{text::join(commands_, " ; puis "), "", 0, true, false};
}

}  // namespace vorlane::pilot
