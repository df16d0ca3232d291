#include "workspace/message.hpp"

#include "support/text.hpp"

namespace vorlane::message {

Message Message::make(std::string from, std::optional<std::string> to, std::string subject, std::string body) {
    Message m;
    m.from = std::move(from);
    m.subject = std::move(subject);
    m.date = std::to_string(now_stamp());
    m.body = std::move(body);
    m.to = std::move(to);
    m.id = unique_id();
    return m;
}

std::string Message::render() const {
    std::string out = "De: " + from + "   Pour: " + (to ? *to : std::string("TOUS")) + "   Date(unix): " + date +
                      "\nSujet: " + subject + "\n\n---\n\n" + body + "\n";
    return out;
}

std::string Message::filename() const {
    const std::string tail = slug(subject) + "-" + std::to_string(id) + ".md";
    if (to) return "TO-" + text::upper(*to) + "-" + tail;
    return "GLOBAL-" + tail;
}

std::string slug(std::string_view subject) {
    // Every byte of a non-ASCII character is dropped, so bytes suffice.
    std::string s;
    for (const char c : subject) {
        if (text::is_ascii_alpha(c)) s += text::ascii_lower(std::string_view(&c, 1));
        else if (text::is_ascii_digit(c)) s += c;
        else if (c == ' ' || c == '-' || c == '_') s += '-';
    }
    const std::size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) return "msg";
    const std::size_t e = s.find_last_not_of('-');
    s = s.substr(b, e - b + 1);
    if (s.size() > 40) s.resize(40);
    return s;
}

Parsed parse(std::string_view text) {
    constexpr std::string_view kSep = "\n---\n";
    Parsed out;
    const std::size_t sep = text.find(kSep);
    if (sep == std::string_view::npos) {
        out.body = std::string(text::trim(text));
        return out;
    }
    std::string_view body = text.substr(sep);
    while (body.starts_with(kSep)) body.remove_prefix(kSep.size());
    out.body = std::string(text::trim(body));
    for (const std::string_view line : text::lines(text.substr(0, sep))) {
        if (text::char_count(line) < 4) continue;
        if (line.starts_with("De: ")) {
            std::string_view rest = line.substr(4);
            rest = rest.substr(0, rest.find("   "));
            out.from = std::string(text::trim(rest));
        } else if (line.starts_with("Sujet: ")) {
            out.subject = std::string(text::trim(line.substr(7)));
        }
    }
    return out;
}

}  // namespace vorlane::message
