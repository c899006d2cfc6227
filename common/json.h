// JSON reading and writing for requests, answers and the setup file. nlohmann::json keeps object
// members sorted by byte order at every depth, which every answer needs.
#pragma once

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

// Reads member `key` of `object` as T: null and absence give nothing; a value of the wrong
// type fails with "invalid type for `key`: …".
template <typename T>
std::optional<T> optional_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    try {
        return it->template get<T>();
    } catch (const nlohmann::json::exception& e) {
        throw Error(fmt::format("invalid type for `{}`: {}", key, e.what()));
    }
}

// Like optional_member, but absence (or null) fails with "missing field `key`".
template <typename T>
T required_member(const Json& object, const char* key) {
    auto value = optional_member<T>(object, key);
    if (!value) throw Error(fmt::format("missing field `{}`", key));
    return *value;
}

}  // namespace quillmere
