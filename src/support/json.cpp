#include "support/json.hpp"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "support/text.hpp"

namespace vorlane::json {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// nlohmann's id of the error it stops at on a number whose value no double
// holds ("number overflow").
constexpr int kNumberOverflow = 406;

// A message in which each number no double holds is written "0" (nlohmann
// stops the whole reading at such a number), with the text of each as the
// message wrote it and its ordinal among all the numbers of the message. The
// readers meet the numbers in the same order and put each one back.
struct StandIns {
    std::string text;
    std::vector<std::pair<std::size_t, std::string>> written;
};

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

// Whether a number's value rounds past the largest double, decided as
// nlohmann decides it (strtod), with the decimal point of JSON whatever the
// program's locale.
bool past_double(std::string_view number) {
    static const locale_t c_numbers = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    const std::string text(number);
    const double value = c_numbers != static_cast<locale_t>(0) ? ::strtod_l(text.c_str(), nullptr, c_numbers)
                                                               : std::strtod(text.c_str(), nullptr);
    return std::isinf(value);
}

// The numbers outside the strings of `text`, each taken whole (the longest
// run of number characters) and replaced when it is a JSON number no double
// holds; none when there is no such number. Anything else is copied as it
// is: a text that is no JSON value stays one.
std::optional<StandIns> stand_in_numbers(std::string_view text) {
    StandIns s;
    std::size_t copied = 0;
    std::size_t ordinal = 0;
    StringTracker strings;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (!strings.outside(c)) {
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t end = std::min(text.find_first_not_of("0123456789+-.eE", i), text.size());
            const std::string_view number = text.substr(i, end - i);
            if (is_json_number(number) && past_double(number)) {
                s.text.append(text.substr(copied, i - copied));
                s.text += '0';
                copied = end;
                s.written.emplace_back(ordinal, std::string(number));
            }
            ++ordinal;
            i = end;
        } else {
            ++i;
        }
    }
    if (s.written.empty()) return std::nullopt;
    s.text.append(text.substr(copied));
    return s;
}

// Meets the numbers of a message in order and tells which is a stand-in.
class NumberOrdinals {
public:
    explicit NumberOrdinals(const StandIns* stand_ins) : stand_ins_(stand_ins) {}
    // The text as written of the number just met when it is a stand-in.
    const std::string* next() {
        const std::size_t ordinal = met_++;
        if (stand_ins_ == nullptr || next_ == stand_ins_->written.size() || stand_ins_->written[next_].first != ordinal)
            return nullptr;
        return &stand_ins_->written[next_++].second;
    }

private:
    const StandIns* stand_ins_;
    std::size_t met_ = 0;
    std::size_t next_ = 0;
};

enum class Duplicates { Refused, LastHolds };

// Builds a DOM like nlohmann's own parser, but may refuse a key that appears
// twice in one object (nlohmann silently keeps the last one), and puts a
// stand-in back as the infinity of its number's sign.
template <class J>
class StrictSax {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    explicit StrictSax(Duplicates duplicates = Duplicates::Refused, const StandIns* stand_ins = nullptr)
        : duplicates_(duplicates), numbers_(stand_ins) {}

    J root;
    std::string error;

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(number_integer_t v) { return put(number(J(v))); }
    bool number_unsigned(number_unsigned_t v) { return put(number(J(v))); }
    bool number_float(number_float_t v, const string_t&) { return put(number(J(v))); }
    bool string(string_t& v) { return put(J(v)); }
    bool binary(binary_t& v) { return put(J::binary(v)); }

    bool start_object(std::size_t) {
        J* node = put_ref(J::object());
        if (!node) return false;
        stack_.push_back({node, {}, {}});
        return true;
    }
    bool key(string_t& k) {
        Frame& f = stack_.back();
        if (duplicates_ == Duplicates::Refused && !f.keys.insert(k).second) {
            error = "duplicate key \"" + k + "\"";
            return false;
        }
        f.pending_key = k;
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        J* node = put_ref(J::array());
        if (!node) return false;
        stack_.push_back({node, {}, {}});
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

private:
    struct Frame {
        J* node;
        std::set<string_t> keys;
        string_t pending_key;
    };
    Duplicates duplicates_;
    NumberOrdinals numbers_;
    std::vector<Frame> stack_;

    J number(J v) {
        if (const std::string* written = numbers_.next()) {
            constexpr auto infinity = std::numeric_limits<number_float_t>::infinity();
            return J(written->starts_with('-') ? -infinity : infinity);
        }
        return v;
    }
    bool put(J v) { return put_ref(std::move(v)) != nullptr; }
    J* put_ref(J v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& f = stack_.back();
        if (f.node->is_array()) {
            f.node->push_back(std::move(v));
            return &f.node->back();
        }
        auto& slot = (*f.node)[f.pending_key];
        slot = std::move(v);
        return &slot;
    }
};

template <class J>
Result<J> parse_with(std::string_view text) {
    if (!text::is_valid_utf8(text)) return fail("invalid UTF-8");
    // nlohmann takes a NUL byte for the end of the input and skips a leading
    // byte-order mark: neither is white space, and what follows a NUL would
    // pass unseen.
    if (text.find('\0') != std::string_view::npos) return fail("NUL byte");
    if (text.starts_with(kUtf8Bom)) return fail("byte-order mark");
    StrictSax<J> sax;
    // strict = true: only white space may follow the value.
    const bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                 true, false);
    if (!ok) return fail(sax.error.empty() ? std::string("invalid JSON") : sax.error);
    return std::move(sax.root);
}

template <class J, class T>
std::optional<T> as_unsigned(const J& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.template get<std::uint64_t>();
        if (u > std::numeric_limits<T>::max()) return std::nullopt;
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.template get<std::int64_t>();
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return std::nullopt;
        return static_cast<T>(i);
    }
    return std::nullopt;
}

template <class J>
std::string dump_with(const J& v, int indent) {
    return v.dump(indent, ' ', false, J::error_handler_t::replace);
}

// Counts what a message holds as it is read, and stops at the first bound
// crossed. It may also keep the text of one top-level member's number as the
// message wrote it.
class BoundsCounter {
    inline static const std::string kMinusZero = "-0";

public:
    BoundsCounter(const MessageBounds& bounds, std::string_view watched = {}, const StandIns* stand_ins = nullptr)
        : bounds_(bounds), watched_(watched), numbers_(stand_ins) {}
    bool exceeded = false;
    bool number_overflow = false;
    std::optional<std::string> watched_text;

    bool null() { return counted(); }
    bool boolean(bool) { return counted(); }
    // Only -0 comes as a signed zero (a plain 0 is unsigned); its value
    // writes back as 0.
    bool number_integer(Json::number_integer_t v) { return number(v == 0 ? &kMinusZero : nullptr); }
    bool number_unsigned(Json::number_unsigned_t) { return number(nullptr); }
    bool number_float(Json::number_float_t, const Json::string_t& raw) { return number(&raw); }
    bool string(Json::string_t&) { return counted(); }
    bool binary(Json::binary_t&) { return counted(); }
    bool key(Json::string_t& k) {
        const bool watched = depth_ == 1 && !watched_.empty() && k == watched_;
        // A later member of the same key replaces an earlier one, as in the parsed value.
        if (watched) watched_text.reset();
        const bool ok = counted();
        at_watched_ = watched;
        return ok;
    }
    bool start_object(std::size_t) { return within(++depth_ <= bounds_.max_nesting) && counted(); }
    bool start_array(std::size_t) { return within(++depth_ <= bounds_.max_nesting) && counted(); }
    bool end_object() { return closed(); }
    bool end_array() { return closed(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        number_overflow = e.id == kNumberOverflow;
        return false;
    }

private:
    // `raw`: the text of a number read as a double, or of -0; a stand-in's is the
    // number's own.
    bool number(const std::string* raw) {
        if (const std::string* written = numbers_.next()) raw = written;
        if (at_watched_ && raw != nullptr) watched_text = *raw;
        return counted();
    }
    bool counted() {
        at_watched_ = false;
        return within(++values_ <= bounds_.max_values);
    }
    bool within(bool ok) {
        if (!ok) exceeded = true;
        return ok;
    }
    bool closed() {
        --depth_;
        return true;
    }
    MessageBounds bounds_;
    std::string_view watched_;
    NumberOrdinals numbers_;
    bool at_watched_ = false;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
};

// A message read within the bounds; when nlohmann stopped at a number no
// double holds, read again with its stand-ins, which the value is then built
// from.
struct BoundedReading {
    BoundsCheck check = BoundsCheck::Unreadable;
    std::optional<StandIns> stand_ins;
    std::optional<std::string> watched_text;
};

BoundedReading read_within(std::string_view text, const MessageBounds& bounds, std::string_view watched = {}) {
    BoundedReading reading;
    BoundsCounter counter(bounds, watched);
    bool ok = Json::sax_parse(text, &counter);
    if (!ok && !counter.exceeded && counter.number_overflow) {
        reading.stand_ins = stand_in_numbers(text);
        if (reading.stand_ins) {
            counter = BoundsCounter(bounds, watched, &*reading.stand_ins);
            ok = Json::sax_parse(std::string_view(reading.stand_ins->text), &counter);
        }
    }
    reading.check = ok ? BoundsCheck::Within : counter.exceeded ? BoundsCheck::Exceeded : BoundsCheck::Unreadable;
    if (ok) reading.watched_text = std::move(counter.watched_text);
    return reading;
}

}  // namespace

BoundsCheck check_bounds(std::string_view text, const MessageBounds& bounds) { return read_within(text, bounds).check; }

std::optional<Json> parse_bounded(std::string_view text, const MessageBounds& bounds) {
    // nlohmann would skip a byte-order mark and end the input at a NUL byte;
    // neither is white space.
    if (text.starts_with(kUtf8Bom) || text.find('\0') != std::string_view::npos) return std::nullopt;
    const BoundedReading reading = read_within(text, bounds);
    if (reading.check != BoundsCheck::Within) return std::nullopt;
    const StandIns* stand_ins = reading.stand_ins ? &*reading.stand_ins : nullptr;
    StrictSax<Json> sax(Duplicates::LastHolds, stand_ins);
    if (!Json::sax_parse(stand_ins != nullptr ? std::string_view(stand_ins->text) : text, &sax)) return std::nullopt;
    return std::move(sax.root);
}

std::optional<std::string> number_member_text(std::string_view text, std::string_view key, const MessageBounds& bounds) {
    return read_within(text, bounds, key).watched_text;
}

bool loses_written_text(const Json& value) {
    return value.is_number_float() ||
           (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == 0);
}

Result<Json> parse_strict(std::string_view text) { return parse_with<Json>(text); }
Result<OrderedJson> parse_strict_ordered(std::string_view text) { return parse_with<OrderedJson>(text); }

std::optional<std::uint64_t> as_u64(const Json& v) { return as_unsigned<Json, std::uint64_t>(v); }
std::optional<std::uint32_t> as_u32(const Json& v) { return as_unsigned<Json, std::uint32_t>(v); }
std::optional<std::uint16_t> as_u16(const Json& v) { return as_unsigned<Json, std::uint16_t>(v); }
std::optional<std::uint8_t> as_u8(const Json& v) { return as_unsigned<Json, std::uint8_t>(v); }
std::optional<std::uint64_t> as_u64(const OrderedJson& v) { return as_unsigned<OrderedJson, std::uint64_t>(v); }
std::optional<std::uint32_t> as_u32(const OrderedJson& v) { return as_unsigned<OrderedJson, std::uint32_t>(v); }

std::optional<std::int64_t> as_i64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

FieldReader::FieldReader(const Json& object) : object_(object), ok_(object.is_object()) {}

const Json* FieldReader::find(const char* key) {
    if (!ok_) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end()) {
        ok_ = false;
        return nullptr;
    }
    return &*it;
}

bool FieldReader::has(const char* key) const { return object_.is_object() && object_.contains(key); }

FieldReader& FieldReader::text(const char* key, std::string& out) {
    if (const Json* v = find(key)) {
        if (v->is_string())
            out = v->get<std::string>();
        else
            ok_ = false;
    }
    return *this;
}

FieldReader& FieldReader::optional_text(const char* key, std::optional<std::string>& out) {
    if (!ok_) return *this;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) {
        out.reset();
    } else if (it->is_string()) {
        out = it->get<std::string>();
    } else {
        ok_ = false;
    }
    return *this;
}

FieldReader& FieldReader::text_list(const char* key, std::vector<std::string>& out) {
    const Json* v = find(key);
    if (!v) return *this;
    if (!v->is_array()) {
        ok_ = false;
        return *this;
    }
    std::vector<std::string> items;
    for (const auto& item : *v) {
        if (!item.is_string()) {
            ok_ = false;
            return *this;
        }
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return *this;
}

template <class T>
FieldReader& FieldReader::number(const char* key, T& out) {
    if (const Json* v = find(key)) {
        if (auto n = as_unsigned<Json, T>(*v))
            out = *n;
        else
            ok_ = false;
    }
    return *this;
}

FieldReader& FieldReader::u64(const char* key, std::uint64_t& out) { return number(key, out); }
FieldReader& FieldReader::u32(const char* key, std::uint32_t& out) { return number(key, out); }
FieldReader& FieldReader::u16(const char* key, std::uint16_t& out) { return number(key, out); }

FieldReader& FieldReader::optional_u64(const char* key, std::optional<std::uint64_t>& out) {
    if (!ok_) return *this;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) {
        out.reset();
    } else if (auto n = as_unsigned<Json, std::uint64_t>(*it)) {
        out = *n;
    } else {
        ok_ = false;
    }
    return *this;
}

FieldReader& FieldReader::flag(const char* key, bool& out) {
    if (const Json* v = find(key)) {
        if (v->is_boolean())
            out = v->get<bool>();
        else
            ok_ = false;
    }
    return *this;
}

std::string dump_compact(const Json& v) { return dump_with(v, -1); }
std::string dump_compact(const OrderedJson& v) { return dump_with(v, -1); }
std::string dump_pretty(const Json& v) { return dump_with(v, 2); }
std::string dump_pretty(const OrderedJson& v) { return dump_with(v, 2); }

template <class J>
Result<std::string> dump_strict_with(const J& v) {
    try {
        return v.dump(-1, ' ', false, J::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

Result<std::string> dump_compact_strict(const Json& v) { return dump_strict_with(v); }
Result<std::string> dump_compact_strict(const OrderedJson& v) { return dump_strict_with(v); }

std::string quote(std::string_view s) { return dump_compact(Json(std::string(s))); }

}  // namespace vorlane::json
