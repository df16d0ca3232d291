#pragma once
// The one description of a desktop record: a static `fields()` table of
// (JSON key, member) pairs in the record's field order, and a `kName`. From
// it the records are written for the page (every key always present, absent
// values as null, non-finite decimals as null) and the request records are
// read from the page's arguments (keys met in byte order, undeclared keys
// skipped, the first problem reported).

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace vorlane::desktop::wire {

using json::Json;
using json::OrderedJson;

// What reading does with a declared key that is not in the object.
enum class Absent {
    Refused,  // a missing key: the reading fails
    None,     // an optional value: none
    Default,  // the member keeps its default value (null is still refused)
};

template <class R, class T>
struct Field {
    std::string_view key;
    T R::*member;
    Absent absent;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

// A field of the table; an optional member becomes none when absent, any
// other member is required.
template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
    return {key, member, is_optional_v<T> ? Absent::None : Absent::Refused};
}

// A field that keeps the member's default value when the key is absent.
template <class R, class T>
constexpr Field<R, T> field_or_default(std::string_view key, T R::*member) {
    return {key, member, Absent::Default};
}

template <class T>
concept Record = requires {
    T::fields();
    { T::kName } -> std::convertible_to<std::string_view>;
};

// Calls f(index, field) for each field of a table, in order.
template <class Table, class F>
constexpr void for_each_field(const Table& table, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(I, std::get<I>(table)), ...);
    }(std::make_index_sequence<std::tuple_size_v<Table>>{});
}

// ---- writing --------------------------------------------------------------

template <class T>
OrderedJson to_json(const T& value) {
    if constexpr (std::is_same_v<T, OrderedJson>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value;
    } else if constexpr (std::is_floating_point_v<T>) {
        return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return static_cast<std::uint64_t>(value);
    } else if constexpr (is_optional_v<T>) {
        return value ? to_json(*value) : OrderedJson(nullptr);
    } else if constexpr (is_vector_v<T>) {
        OrderedJson out = OrderedJson::array();
        for (const auto& item : value) out.push_back(to_json(item));
        return out;
    } else {
        static_assert(Record<T>, "a desktop record needs fields() and kName");
        OrderedJson out = OrderedJson::object();
        for_each_field(T::fields(), [&](std::size_t, const auto& f) { out[std::string(f.key)] = to_json(value.*(f.member)); });
        return out;
    }
}

// ---- reading --------------------------------------------------------------

// How a JSON value is named in a complaint: "null", "boolean `true`",
// "integer `-1`", "floating point `3.5`", "string \"5\"", "sequence", "map".
std::string describe(const Json& value);

std::string invalid_type(const Json& value, std::string_view expected);
std::string missing_field(std::string_view key);

Result<std::string> read_string(const Json& value);
Result<bool> read_bool(const Json& value);
// An integer from 0 to `max`, written without fraction or exponent.
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view type_name);

template <class T>
Result<T> read_value(const Json& value);

template <class R>
Result<R> read_record(const Json& value) {
    if (!value.is_object()) return fail(invalid_type(value, "struct " + std::string(R::kName)));
    R out{};
    constexpr auto table = R::fields();
    std::array<bool, std::tuple_size_v<decltype(table)>> seen{};
    // nlohmann keeps object keys in a std::map: they come in byte order.
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::optional<std::string> problem;
        for_each_field(table, [&](std::size_t i, const auto& f) {
            if (f.key != it.key()) return;
            seen[i] = true;
            auto read = read_value<std::remove_cvref_t<decltype(out.*(f.member))>>(it.value());
            if (read)
                out.*(f.member) = std::move(*read);
            else
                problem = std::move(read.error());
        });
        if (problem) return fail(std::move(*problem));
    }
    std::optional<std::string> missing;
    for_each_field(table, [&](std::size_t i, const auto& f) {
        if (!missing && !seen[i] && f.absent == Absent::Refused) missing = missing_field(f.key);
    });
    if (missing) return fail(std::move(*missing));
    return out;
}

template <class T>
Result<T> read_value(const Json& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return read_string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_bool(value);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        auto n = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
        if (!n) return fail(std::move(n.error()));
        return static_cast<std::uint32_t>(*n);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
    } else if constexpr (is_optional_v<T>) {
        if (value.is_null()) return T{};
        auto inner = read_value<typename T::value_type>(value);
        if (!inner) return fail(std::move(inner.error()));
        return T{std::move(*inner)};
    } else if constexpr (is_vector_v<T>) {
        if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
        T out;
        out.reserve(value.size());
        for (const Json& item : value) {
            auto read = read_value<typename T::value_type>(item);
            if (!read) return fail(std::move(read.error()));
            out.push_back(std::move(*read));
        }
        return out;
    } else {
        return read_record<T>(value);
    }
}

}  // namespace vorlane::desktop::wire
