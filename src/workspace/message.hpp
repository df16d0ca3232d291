#pragma once
// The bus message with its file name and Markdown text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.hpp"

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

// Any text parses: without the "\n---\n" separator it is all body.
Parsed parse(std::string_view text);

}  // namespace vorlane::message
