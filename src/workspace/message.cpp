#include "workspace/message.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace vorlane::message {

namespace {

// The first line: "De: {from}   Pour: {to}   Date(unix): {date}".
constexpr std::string_view kFrom = "De: ";
constexpr std::string_view kTo = "   Pour: ";
constexpr std::string_view kDate = "   Date(unix): ";
// Three spaces end the sender as a reader reads it.
constexpr std::string_view kFieldGap = "   ";

}  // namespace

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
    std::string out = std::string(kFrom) + from + std::string(kTo) + (to ? *to : std::string("TOUS")) +
                      std::string(kDate) + date + "\nSujet: " + subject + "\n\n---\n\n" + body + "\n";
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
    bool seen_from = false;
    bool seen_subject = false;
    std::string_view body = text.substr(sep);
    while (body.starts_with(kSep)) body.remove_prefix(kSep.size());
    out.body = std::string(text::trim(body));
    for (const std::string_view line : text::lines(text.substr(0, sep))) {
        if (text::char_count(line) < 4) continue;
        if (line.starts_with(kFrom) && !seen_from) {
            std::string_view rest = line.substr(kFrom.size());
            rest = rest.substr(0, rest.find(kFieldGap));
            out.from = std::string(text::trim(rest));
            seen_from = true;
        } else if (line.starts_with("Sujet: ") && !seen_subject) {
            out.subject = std::string(text::trim(line.substr(7)));
            seen_subject = true;
        }
    }
    return out;
}

Result<void> check_header(std::string_view from, std::string_view subject, std::string_view to) {
    auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    if (breaks(from)) return fail("expéditeur refusé : il contient un retour chariot ou un saut de ligne");
    if (breaks(subject)) return fail("sujet refusé : il contient un retour chariot ou un saut de ligne");
    // The sender as parse reads it back from the first line; a team run
    // keeps of it only the characters of a name, so one without any would
    // reach it from nobody as well.
    const std::string_view read_back = text::trim(from.substr(0, from.find(kFieldGap)));
    if (read_back.empty())
        return fail("expéditeur refusé : il est vide, le message n'aurait personne pour expéditeur");
    const auto name_char = [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == ':'; };
    if (std::none_of(read_back.begin(), read_back.end(), name_char))
        return fail("expéditeur refusé : « " + text::escape_controls(read_back) +
                    " » ne contient aucune lettre ni aucun chiffre ASCII, le message n'aurait personne pour "
                    "expéditeur");
    // "De: {from}   Pour: {to}   Date(unix): {date}\n", the date at most
    // the 20 digits of a 64-bit second.
    const std::size_t around = kFrom.size() + kTo.size() + to.size() + kDate.size() + 20 + 1;
    if (around >= kFirstLineBytes)
        return fail("destinataire refusé : il est trop long, l'en-tête du message dépasserait les " +
                    std::to_string(kFirstLineBytes) + " octets qu'en lit le bus");
    if (from.size() > kFirstLineBytes - around)
        return fail("expéditeur refusé : il est trop long, l'en-tête du message dépasserait les " +
                    std::to_string(kFirstLineBytes) + " octets qu'en lit le bus");
    return {};
}

bool addressed_to(std::string_view text, std::string_view name) {
    // "De: {from}   Pour: {to}   Date(unix): {date}": the recipient runs from
    // a "   Pour: " to the date. The sender may itself hold "   Pour: ", so
    // every such mark is tried; the recipient is the text that reaches the date.
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.starts_with(kFrom)) return false;
    const std::size_t date = line.rfind(kDate);
    if (date == std::string_view::npos) return false;
    line = line.substr(0, date);
    const std::string wanted = text::lower(name);
    for (std::size_t at = line.find(kTo); at != std::string_view::npos; at = line.find(kTo, at + 1)) {
        if (text::lower(line.substr(at + kTo.size())) == wanted) return true;
    }
    return false;
}

}  // namespace vorlane::message
