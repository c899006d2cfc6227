#include "common/json.h"

#include <set>
#include <vector>

#include "common/text.h"

namespace quillmere {

std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the bracket is noise to
// a person reading the answer.
std::string reader_message(const nlohmann::json::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    return text;
}

}  // namespace

Json parse_json(std::string_view text) {
    if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    std::vector<std::set<std::string>> keys;  // one set per open object
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, Json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        // Every open array or object costs the reader memory of its own, so a megabyte of "["
        // would cost gigabytes; no text the service reads nests more than a few levels.
        if ((event == Event::object_start || event == Event::array_start) && depth >= max_json_depth)
            throw Error(fmt::format("nesting deeper than {} levels", max_json_depth));
        if (event == Event::object_start) {
            keys.emplace_back();
        } else if (event == Event::object_end) {
            keys.pop_back();
        } else if (event == Event::key) {
            auto key = parsed.get<std::string>();
            if (!keys.back().insert(key).second) throw Error(fmt::format("duplicate field `{}`", key));
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), watch);
    } catch (const nlohmann::json::exception& e) {
        throw Error(reader_message(e));
    }
}

const Json* present_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string string_value(const Json& value, const char* key) {
    if (!value.is_string()) throw Error(fmt::format("invalid type for `{}`: expected a string", key));
    return value.get<std::string>();
}

bool bool_value(const Json& value, const char* key) {
    if (!value.is_boolean()) throw Error(fmt::format("invalid type for `{}`: expected a boolean", key));
    return value.get<bool>();
}

double number_value(const Json& value, const char* key) {
    if (!value.is_number()) throw Error(fmt::format("invalid type for `{}`: expected a number", key));
    return value.get<double>();
}

std::uint64_t count_value(const Json& value, const char* key, std::uint64_t max) {
    // nlohmann converts -1 to a huge unsigned value on request; only a non-negative integer that
    // fits is a valid count.
    if (!value.is_number_unsigned()) {
        if (value.is_number_integer())
            throw Error(fmt::format("invalid value for `{}`: {}, expected a non-negative integer", key, value.dump()));
        throw Error(fmt::format("invalid type for `{}`: expected an integer", key));
    }
    const auto count = value.get<std::uint64_t>();
    if (count > max) throw Error(fmt::format("invalid value for `{}`: {} is too large", key, count));
    return count;
}

Json parse_json_object(std::string_view text) {
    Json value = parse_json(text);
    if (!value.is_object()) throw Error(fmt::format("invalid type: {}, expected an object", value.type_name()));
    return value;
}

}  // namespace quillmere
