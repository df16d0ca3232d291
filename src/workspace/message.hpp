#pragma once
// The bus message with its file name and Markdown text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.hpp"
#include "support/result.hpp"

namespace vorlane::message {

// One message of the file bus: direct when it has a recipient, broadcast otherwise.
struct Message {
    std::string from;
    std::string subject;
    std::string date;  // Unix second of creation, in decimal
    std::string body;
    std::optional<std::string> to;
    std::uint64_t id = 0;

    // A message dated now with a new id.
    static Message make(std::string from, std::optional<std::string> to, std::string subject, std::string body);

    // The file's text: "De: …   Pour: …   Date(unix): …\nSujet: …\n\n---\n\n…\n"
    // ("TOUS" as recipient of a broadcast).
    std::string render() const;

    // "TO-{RECIPIENT}-{slug}-{id}.md" for a direct message, "GLOBAL-{slug}-{id}.md" otherwise.
    std::string filename() const;
};

// The part of a file name that stands for a subject: ASCII letters in lower
// case and digits; spaces, "-" and "_" as "-"; the rest dropped; no "-" at
// either end; at most 40 characters; "msg" when nothing is left.
std::string slug(std::string_view subject);

// What a reader takes back from a message file.
struct Parsed {
    std::string from;
    std::string subject;
    std::string body;
};

// Any text parses: without the "\n---\n" separator it is all body. When a
// header line occurs twice, the first one counts: a forged second "De: "
// line never replaces the sender.
Parsed parse(std::string_view text);

// What a reader of the bus takes of a message file to find its first line
// (sender, recipient, date): a first line longer than this is never read.
inline constexpr std::size_t kFirstLineBytes = 64 * 1024;

// The French refusal of a header the bus could not deliver, naming the
// field: a sender or a subject holding a carriage return or a line feed
// would write header lines of its own (a second "De: " line, a "---" that
// moves the body); a sender that reads back empty (parse) would reach its
// recipient from nobody; a first line longer than kFirstLineBytes (the
// sender beside the recipient `to`, "TOUS" for a broadcast) would never be
// found in any inbox.
Result<void> check_header(std::string_view from, std::string_view subject, std::string_view to = "TOUS");

// True when the first line of a message file names `name` as its recipient,
// capitals aside (both sides lower-cased in full, so "ß" and "ss" stay
// apart, unlike in the capitals of file names).
bool addressed_to(std::string_view text, std::string_view name);

}  // namespace vorlane::message
