#pragma once
// The data of the cockpit, a view over the bus files: the state JSON that the
// page shows (written by hand, its keys in a fixed order) and the posting of
// a form to the bus.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "workspace/bus.hpp"
#include "workspace/config.hpp"

namespace vorlane::server {

namespace fs = std::filesystem;

// One message as the cockpit shows it.
struct Msg {
    std::string from;
    std::string channel;  // "GLOBAL", or the lower-cased recipient of a direct message
    std::string subject;
    std::string body;
    std::string date;  // the part of the file name after its last "-": the message id
};

// What one state holds, and so all it reads of the bus: the page shows the
// newest messages of each list, and a state must cost the same whatever the
// bus's history. Each list is bounded on its own, so that no one's messages
// hide another's: the global chat holds its newest kStateGlobalMessages;
// an agent's list its newest kStateDirectMessages addressed to it (told by
// the file names) and its newest kStateDirectMessages sent to others, looked
// for among the newest kStateDirectMessages of each roster agent and of the
// recipients outside the roster together, and among the newest kSenderScan
// of the direct messages those windows leave out (only their headers are
// read). A list never shows a message below a point under which some of
// its messages are missing: what it shows is whole from its oldest message
// on, and everything else counts as older. Each message file is read up to
// kMaxMessageBytes (a longer one is cut at a character's edge, its body
// followed by kCutMark).
inline constexpr std::size_t kStateGlobalMessages = 100;
inline constexpr std::size_t kStateDirectMessages = 100;
inline constexpr std::size_t kSenderScan = 1000;
inline constexpr std::size_t kMaxMessageBytes = 32 * 1024;

// What one state may weigh, whatever the messages hold: every page polls it,
// and a control character takes six bytes once escaped. The whole answer is
// at most kStateMaxBytes, shared out among the lists in turn, each taking
// its next newest message while it fits: a list of large messages never
// crowds out another's newest ones (a direct message between two roster
// agents counts in both their lists). In the state a message's body is cut
// past kStateBodyBytes of its escaped text, its sender, subject and date past
// kStateFieldBytes, each cut followed by kCutMark.
inline constexpr std::size_t kStateMaxBytes = 1024 * 1024;
inline constexpr std::size_t kStateBodyBytes = 32 * 1024;
inline constexpr std::size_t kStateFieldBytes = 1024;
inline constexpr std::string_view kCutMark = " … [texte coupé]";

// Appends one Msg for each of the `newest` message files of `dir` with the
// greatest dates: "GLOBAL-…md" files when `global`, "TO-…md" files
// otherwise, read or unread. The folder's names are listed, only the chosen
// files are read. A missing folder adds nothing; only regular files count,
// and one that cannot be read has empty text.
FileResult<void> collect(const fs::path& dir, std::vector<Msg>& out, bool global,
                         std::size_t newest = static_cast<std::size_t>(-1));

// {"from":…,"subject":…,"body":…,"date":…} (the channel is not shown).
std::string msg_json(const Msg& msg);

// A message as the state shows it: msg_json with its texts cut as above.
std::string state_entry(const Msg& msg);

// {"agents":[…],"global":[…],"direct":{…},"older":{"global":N,"direct":{…},"at_least":[…]}}:
// every roster agent with its unread count, the global chat, and each
// agent's direct messages, oldest first, within the bounds above. "older"
// counts, for the global chat and for each agent, the messages of that list
// the state knows of and leaves out, all older than those shown: every
// message addressed to the agent, and those it sent that the state found;
// "at_least" names the agents whose sent messages may be among the direct
// messages whose header was not read (every agent, once there are any),
// whose count is then a floor. Only the messages shown, and the headers
// looked at, are read.
// Fails with the file-system error's text.
Result<std::string> state_json(const config::Workspace& ws);

// What a page asks beside the state: where, in one list's order, the cards
// it keeps stand, so that it can count the messages missing between them
// and before the first, whatever landed since it first listed them. A card
// is its message file, known by its name, which no other message shares.
struct PlacesAsked {
    std::string list;                // "GLOBAL" or an agent's name
    std::vector<std::string> names;  // the file names of the cards
};

// The most names one request may ask about.
inline constexpr std::size_t kMaxAskedNames = 4096;

// Reads {"list":L,"names":[N,…]} (texts, at most kMaxAskedNames names); the
// French reason of a body that is not one. The body is checked for its
// nesting and its count of values before any value is built from it.
Result<PlacesAsked> parse_places_asked(std::string_view body);

// What the cockpit learned of the bus's message files, kept from one state
// to the next so that a state reads only the files that are new or changed
// since: for each file, by its name, size, modification time and inode,
// whether its first line names a recipient, its sender, and its entry as
// the state shows it. A file rewritten in place changes its size or time
// and is read again. Bounded: past kCacheFiles files or kCacheEntryBytes of
// entries, what the latest state did not use is forgotten, and what still
// does not fit is read again when needed. Thread-safe: the cockpit's
// requests share one.
class StateCache {
public:
    // `note_opened`: the files opened are noted for take_opened (tests and
    // benches); a cockpit notes none.
    explicit StateCache(bool note_opened = false);
    ~StateCache();
    StateCache(const StateCache&) = delete;
    StateCache& operator=(const StateCache&) = delete;

    // The files opened to learn something since the last call (their paths,
    // once for each read), and forgets them; none unless noted.
    std::vector<fs::path> take_opened();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

inline constexpr std::size_t kCacheFiles = 20'000;
inline constexpr std::size_t kCacheEntryBytes = 8 * 1024 * 1024;

// The state as state_json gives it, its files' reads kept in `cache`.
Result<std::string> state_json(const config::Workspace& ws, StateCache& cache);

// The state as above, followed by the names of the messages of every list,
// in the order of the lists: "names":{"global":[N,…],"direct":{A:[N,…],…}},
// and the key "places": {"list":L,"below":{N:C,…},"floor_from":F}: for each
// name N asked, C is the number of the list's messages that sort before N's
// file in the list's order (by date, then by name). F is null when every
// count is exact; else (an agent's list while senders are unknown,
// "at_least") the name of the file from which on the list's messages are
// all known: a count between two files from F on is exact, one reaching
// below F a floor. A list that is neither the global chat nor a roster
// agent's has no count ("below" is empty).
Result<std::string> state_json(const config::Workspace& ws, const PlacesAsked& asked);
Result<std::string> state_json(const config::Workspace& ws, const PlacesAsked& asked, StateCache& cache);

// Why a form was not posted.
struct PostError {
    bool refused = false;  // the form itself is wrong (not a failure of the bus)
    std::string message;
};

// The refusal of a form whose body field is empty or only blanks.
inline constexpr std::string_view kEmptyMessage = "message vide : écrivez un texte avant d'envoyer";

// The longest recipient, in bytes once upper-cased, that a form may name: its
// message's file name, and the temporary name it is written under first,
// stay within what a file system allows (255 bytes).
inline constexpr std::size_t kMaxRecipientBytes = 128;

// Posts a form-encoded body (fields from, to, subject, body) to the bus: to the
// global chat when "to" is empty, missing or "GLOBAL", else to that agent; an
// empty or missing sender is "zudar", subject "message". Refused, nothing
// written: a recipient that is not an agent name or is longer than
// kMaxRecipientBytes, a sender or subject holding
// a line break (message::check_header), a body that is empty or only blanks.
// Returns the written file.
std::expected<fs::path, PostError> post_form(const bus::Bus& bus, std::string_view form);

}  // namespace vorlane::server
