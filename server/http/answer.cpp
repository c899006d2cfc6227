/*
 * Builds the three kinds of Answer and decodes query strings. JSON and error answers are sent
 * no-store, errors with status 400 as {"error": text}. not_found is a 404 with no type, cache
 * header or body.
 */
#include "server/http/answer.h"

#include "common/error.h"
#include "common/text.h"

namespace quillmere {

namespace {

constexpr const char* json_type = "application/json; charset=utf-8";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Answer json_answer(const Json& value) { return {200, json_type, "no-store", to_compact(value), {}}; }

Answer error_answer(const std::exception& error) {
    return {400, json_type, "no-store", to_compact(Json{{"error", error_text(error)}}), {}};
}

Answer not_found() { return {404, "", "", "", {}}; }

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // Bytes are collected raw and checked as UTF-8 only at the end, so "%C3%A9" stays one
            // character.
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return lossy_utf8(bytes);
}

// Names and values are decoded only after splitting, so an escaped "%26" or "%3D" stays inside its
// piece.
std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> params;
    while (true) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        auto eq = piece.find('=');
        if (eq != std::string_view::npos)
            params[percent_decode(piece.substr(0, eq))] = percent_decode(piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return params;
}

}  // namespace quillmere
