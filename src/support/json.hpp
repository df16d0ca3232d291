#pragma once
// JSON helpers over nlohmann::json: a strict reader for records, and the
// writers every module uses (compact for seals and journal lines, two-space
// pretty where a text is shown to people).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_fwd.hpp"
#include "support/result.hpp"

namespace vorlane::json {

// Parses one JSON text strictly: a duplicate key anywhere, trailing content
// other than white space (a NUL byte included), a leading byte-order mark,
// invalid UTF-8 or a number no double holds make the text unreadable. The error
// is an English diagnostic meant for logs and tests, callers show their own
// French message.
Result<Json> parse_strict(std::string_view text);
Result<OrderedJson> parse_strict_ordered(std::string_view text);

// Follows a JSON text one character at a time, telling which characters
// stand outside its strings (a string's quotes, escapes and contents are
// inside). The text need not be valid JSON.
class StringTracker {
public:
    // Whether `c`, the text's next character, stands outside every string.
    bool outside(char c) {
        if (in_string_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                in_string_ = false;
            return false;
        }
        in_string_ = c == '"';
        return !in_string_;
    }

private:
    bool in_string_ = false;
    bool escaped_ = false;
};

// How large a message from a peer (a client of a server, a page of the
// desktop) may be once read: how deep its arrays and objects nest, and how
// many values it holds (every scalar, array, object and member key).
struct MessageBounds {
    std::size_t max_nesting = 128;
    std::size_t max_values = 100'000;
};

enum class BoundsCheck {
    Within,      // one JSON value within the bounds
    Exceeded,    // a bound is crossed (what follows is not read)
    Unreadable,  // no JSON value, within the bounds up to the fault
};

// Reads `text` as one JSON value without building it: a value is built only
// after this check, so neither a line of many small values (far more memory
// than its bytes) nor a deep nesting (a recursive copy or destruction that
// exhausts the stack) can cost more than the bounds allow. A number no double
// holds is a value like any other here, as in parse_bounded.
BoundsCheck check_bounds(std::string_view text, const MessageBounds& bounds = {});

// Reads a peer's message as one JSON value, built only once check_bounds has
// found it within the bounds. A leading byte-order mark or a NUL byte makes
// it unreadable; a key given twice in an object keeps its last value. A valid
// number whose value no double holds (it rounds past the largest double,
// about 1.8e308: 1e400, an integer of 310 digits) is read as the infinity of its
// sign rather than refusing the whole message, so that the peer still gets
// an answer; number_member_text gives back its text as written. A number too
// small for a double reads as the nearest double (zero or a subnormal). None
// when the text is no JSON value or crosses a bound.
std::optional<Json> parse_bounded(std::string_view text, const MessageBounds& bounds = {});

// The text of the top-level member `key` of an object, exactly as written,
// when it is a number whose read value does not write back the same: one
// parse_bounded reads as a double (a fraction, an exponent, an integer wider
// than 64 bits, a number no double holds), or -0, read as the integer 0.
// None for any other member, or a text that is no JSON value within the
// bounds.
std::optional<std::string> number_member_text(std::string_view text, std::string_view key,
                                              const MessageBounds& bounds = {});

// True for a value read from a number that number_member_text may give back
// differently: a double, or the integer 0 read from -0 (a signed zero; a
// plain 0 reads as unsigned).
bool loses_written_text(const Json& value);

// Integer readers that refuse fractions, exponents (nlohmann reads those as
// floats), negative values and values wider than the type.
std::optional<std::uint64_t> as_u64(const Json& v);
std::optional<std::uint32_t> as_u32(const Json& v);
std::optional<std::uint16_t> as_u16(const Json& v);
std::optional<std::uint8_t> as_u8(const Json& v);
std::optional<std::int64_t> as_i64(const Json& v);
std::optional<std::uint64_t> as_u64(const OrderedJson& v);
std::optional<std::uint32_t> as_u32(const OrderedJson& v);

// The fields of one JSON object, for the strict readers of stored records.
// Each call stores the field when its key is present with the right JSON type
// (integers: no fraction, no sign, within the width); otherwise the reading is
// marked failed and later calls change nothing. Keys not asked for are ignored.
class FieldReader {
public:
    explicit FieldReader(const Json& object);

    FieldReader& text(const char* key, std::string& out);
    // Absent or null gives none.
    FieldReader& optional_text(const char* key, std::optional<std::string>& out);
    FieldReader& text_list(const char* key, std::vector<std::string>& out);
    FieldReader& u64(const char* key, std::uint64_t& out);
    FieldReader& u32(const char* key, std::uint32_t& out);
    // Absent or null gives none.
    FieldReader& optional_u64(const char* key, std::optional<std::uint64_t>& out);
    FieldReader& u16(const char* key, std::uint16_t& out);
    FieldReader& flag(const char* key, bool& out);

    bool has(const char* key) const;
    bool ok() const { return ok_; }

private:
    const Json* find(const char* key);
    template <class T>
    FieldReader& number(const char* key, T& out);
    const Json& object_;
    bool ok_;
};

// Compact (no white space) and two-space pretty text. Text that is not valid
// UTF-8 is written with U+FFFD in place of invalid bytes, never thrown on.
std::string dump_compact(const Json& v);
std::string dump_compact(const OrderedJson& v);
std::string dump_pretty(const Json& v);
std::string dump_pretty(const OrderedJson& v);

// The value of an optional field, or null when it is absent.
template <class J = OrderedJson, class T>
J or_null(const std::optional<T>& v) {
    return v ? J(*v) : J(nullptr);
}

// Compact text that refuses text which is not valid UTF-8 instead of
// replacing it, for the canonical forms that a digest seals: the error is the
// JSON writer's own text.
Result<std::string> dump_compact_strict(const Json& v);
Result<std::string> dump_compact_strict(const OrderedJson& v);

// The JSON string literal of a text, quotes included.
std::string quote(std::string_view s);

}  // namespace vorlane::json
