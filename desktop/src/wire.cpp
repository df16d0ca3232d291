/*
 * Holds the non-template part of record reading: strict readers for single JSON values and the
 * wording of their complaints. Nothing is converted between kinds, so the string "5" is refused
 * where an integer is expected.
 */
#include "wire.hpp"

#include <fmt/format.h>

namespace vorlane::desktop::wire {

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_float:
            // Uses the JSON text of the number, which keeps 3.0 distinct from the integer 3.
            return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string:
            return "string " + json::dump_compact(value);
        case Json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

Result<std::string> read_string(const Json& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view type_name) {
    // Tested first because `is_number_integer` is also true for unsigned values, and those above
    // the signed 64-bit range would not survive the second branch.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= max) return n;
        // With `max` 4294967295, the input 4294967296 gives "invalid value: integer `4294967296`,
        // expected u32".
        return fail(fmt::format("invalid value: {}, expected {}", describe(value), type_name));
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
        return fail(fmt::format("invalid value: {}, expected {}", describe(value), type_name));
    }
    return fail(invalid_type(value, type_name));
}

}  // namespace vorlane::desktop::wire
