#include "support/jstr.hpp"

#include <fmt/format.h>

#include "support/text.hpp"

namespace vorlane::server {

std::string jstr(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = text::next_char(text, pos);
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else
                    text::append_utf8(out, c);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace vorlane::server
