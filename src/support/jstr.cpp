#include "support/jstr.hpp"

#include "support/text.hpp"

namespace vorlane::server {

namespace {

// The escape of a character below U+0020, or of `"` and `\`.
std::string_view escape(unsigned char c, char (&buffer)[6]) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: {
            constexpr char hex[] = "0123456789abcdef";
            buffer[0] = '\\';
            buffer[1] = 'u';
            buffer[2] = '0';
            buffer[3] = '0';
            buffer[4] = hex[c >> 4];
            buffer[5] = hex[c & 0xF];
            return std::string_view(buffer, 6);
        }
    }
}

// Appends the escaped text, whole characters only, until the next one would
// take the escaped bytes past `limit`; false when a character was left out.
// Runs of plain ASCII are copied at once: text is mostly that.
bool append_escaped(std::string& out, std::string_view text, std::size_t limit) {
    std::size_t written = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t run = pos;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        if (run > pos) {
            const std::size_t take = std::min(run - pos, limit - written);
            out.append(text.substr(pos, take));
            written += take;
            pos += take;
            if (pos < run) return false;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            char buffer[6];
            const std::string_view e = escape(c, buffer);
            if (written + e.size() > limit) return false;
            out.append(e);
            written += e.size();
            ++pos;
            continue;
        }
        std::size_t next = pos;
        const char32_t decoded = text::next_char(text, next);
        std::string encoded;
        text::append_utf8(encoded, decoded);
        if (written + encoded.size() > limit) return false;
        out.append(encoded);
        written += encoded.size();
        pos = next;
    }
    return true;
}

}  // namespace

std::string jstr(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    append_escaped(out, text, static_cast<std::size_t>(-1));
    out.push_back('"');
    return out;
}

std::string jstr_cut(std::string_view text, std::size_t limit, std::string_view mark) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + mark.size() + 2);
    out.push_back('"');
    // The mark is plain text of the program's own, escaped like the rest.
    if (!append_escaped(out, text, limit)) append_escaped(out, mark, static_cast<std::size_t>(-1));
    out.push_back('"');
    return out;
}

}  // namespace vorlane::server
