// JSON reading and writing for requests, answers and the setup file. nlohmann::json keeps object
// members sorted by byte order at every depth, which every answer needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quillmere {

using Json = nlohmann::json;

// Compact text; invalid UTF-8 in strings is replaced and non-finite numbers become null.
std::string to_compact(const Json& value);

// Arrays and objects may nest this deep; deeper text is refused before it costs memory.
constexpr int max_json_depth = 64;

// Parses one JSON value. Fails with "stream did not contain valid UTF-8" for bytes that are not
// UTF-8, "duplicate field `k`" for a key given twice in one object, and the reader's own message
// for malformed text (white space may follow the value, nothing else); text nested deeper than
// `max_json_depth` fails with "nesting deeper than 64 levels".
Json parse_json(std::string_view text);

// Parses a JSON object; any other value fails.
Json parse_json_object(std::string_view text);

// Member `key` of `object`, or nullptr when it is absent or null.
const Json* present_member(const Json& object, const char* key);

// Reads member `key` of `object` as T: null and absence give nothing; a value of the wrong
// type fails with "invalid type for `key`: …".
template <typename T>
std::optional<T> optional_member(const Json& object, const char* key) {
    const Json* value = present_member(object, key);
    if (!value) return std::nullopt;
    try {
        return value->template get<T>();
    } catch (const nlohmann::json::exception& e) {
        throw Error(fmt::format("invalid type for `{}`: {}", key, e.what()));
    }
}

// Strict readers of member `key`'s value: they take only a value of exactly the named kind
// (no number as a boolean, no negative or fractional number as a count) and fail with
// "invalid type for `key`: expected a string" (a boolean, a number, an integer), or for a count
// "invalid value for `key`: -1, expected a non-negative integer" and "… 4294967296 is too large"
// above `max`.
std::string string_value(const Json& value, const char* key);
bool bool_value(const Json& value, const char* key);
double number_value(const Json& value, const char* key);
std::uint64_t count_value(const Json& value, const char* key, std::uint64_t max);

// Like optional_member, but absence (or null) fails with "missing field `key`".
template <typename T>
T required_member(const Json& object, const char* key) {
    auto value = optional_member<T>(object, key);
    if (!value) throw Error(fmt::format("missing field `{}`", key));
    return *value;
}

}  // namespace quillmere
