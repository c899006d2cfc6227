/*
 * Turns a request's method and raw target into an Answer. route splits the target at the first '?'
 * and dispatches on the exact path to the operations on the shared ServiceState. It parses the
 * query into a name-to-value map only for GET and POST. Any exception thrown by parsing or by an
 * operation becomes a 400 answer with the error text in JSON, and unknown methods and paths give
 * an empty 404. The quit route is the one answer here that carries an after_sent action.
 */
#include "server/http.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/error.h"
#include "common/lang.h"
#include "common/text.h"
#include "server/archive.h"
#include "server/cover.h"
#include "server/library.h"
#include "server/page.h"
#include "server/queue.h"
#include "server/ramdisk.h"
#include "server/search.h"
#include "server/setup.h"
#include "server/status.h"
#include "server/state.h"

namespace quillmere {

namespace {

constexpr const char* json_type = "application/json; charset=utf-8";
constexpr const char* page_type = "text/html; charset=utf-8";
// Time the quit answer has to reach the browser before the process ends.
constexpr std::chrono::milliseconds quit_delay{300};

// Value of one hex digit in either case, or -1, which percent_decode takes as "not an escape".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only a service started from an application bundle can be ended from the page; from a terminal
// it is ended there. The process ends only once the answer has reached the browser; when it
// cannot be sent, the service keeps running.
Answer quit(ServiceState& state) {
    // A service that cannot quit answers 404, the same as for a path it does not know.
    if (!state.can_quit) return not_found();
    state.service_log(tr("Quillmere wird beendet", "Quillmere is shutting down"));
    Answer answer = json_answer(Json{{"ok", true}});
    // The exit is scheduled only from after_sent, which runs once the answer has gone out. The
    // detached thread waits quit_delay, flushes stdout and calls std::_Exit, which ends the
    // process without running destructors or atexit handlers.
    answer.after_sent = [] {
        std::thread([] {
            std::this_thread::sleep_for(quit_delay);
            std::fflush(stdout);
            std::_Exit(0);
        }).detach();
    };
    return answer;
}

using Query = std::map<std::string, std::string>;

// A missing parameter reads as the empty string, so an operation cannot tell it from one given
// empty.
std::string query_value(const Query& query, const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

// Paths are matched exactly and the query is not part of `path`, so "/api/quiet?on=1" reaches
// set_quiet with "1".
Answer route_post(ServiceState& state, std::string_view path, const Query& query, std::string_view body) {
    if (path == "/api/settings") return json_answer(set_settings(state, body));
    if (path == "/api/setup") return json_answer(apply_setup(state, read_setup(body)));
    if (path == "/api/language") return json_answer(set_language(state, body));
    if (path == "/api/queue") return json_answer(enqueue(state, body));
    if (path == "/api/queue/remove") return json_answer(remove_item(state, query_value(query, "id")));
    if (path == "/api/queue/clear") return json_answer(clear_finished(state));
    if (path == "/api/quiet") return json_answer(set_quiet(state, query_value(query, "on")));
    if (path == "/api/output/delete") return json_answer(delete_output_entry(state, body));
    if (path == "/api/archive/save") return json_answer(save_to_archive(state, body));
    if (path == "/api/archive/load") return json_answer(load_from_archive(state, body));
    if (path == "/api/ramdisk") return json_answer(start_ram_disk_creation(state, body));
    if (path == "/api/ramdisk/remove") return json_answer(start_ram_disk_removal(state, body));
    if (path == "/api/quit") return quit(state);
    return not_found();
}

Answer route_get(ServiceState& state, std::string_view path, const Query& query) {
    // The page is the one success answer here that is not JSON; like the API it is sent no-store.
    if (path == "/" || path == "/index.html") return {200, page_type, "no-store", std::string(page_text()), {}};
    if (path == "/api/status") return json_answer(status_json(state));
    if (path == "/api/browse") return json_answer(browse(state, query_value(query, "path")));
    if (path == "/api/search") return json_answer(search(state, query_value(query, "q")));
    if (path == "/api/cover") return cover_answer(state, query_value(query, "path"));
    if (path == "/api/dirs") return json_answer(dirs(state, query_value(query, "path")));
    if (path == "/api/settings") return json_answer(settings_to_json(state.current_settings()));
    if (path == "/api/settings/table") return json_answer(settings_table_json());
    if (path == "/api/setup") return json_answer(setup_view(state));
    if (path == "/api/output") return json_answer(output_listing(state));
    if (path == "/api/archive") return json_answer(archive_listing(state));
    if (path == "/api/ramdisk") return json_answer(ram_disk_overview(state));
    return not_found();
}

}  // namespace

Answer json_answer(const Json& value) { return {200, json_type, "no-store", to_compact(value), {}}; }

Answer error_answer(const std::exception& error) {
    return {400, json_type, "no-store", to_compact(Json{{"error", error_text(error)}}), {}};
}

Answer not_found() { return {404, "", "", "", {}}; }

// Decodes left to right in a single pass, so a decoded "%2B" yields '+' and is never turned into a
// blank.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // Two digits give one raw byte: "%C3%A9" adds 0xC3 and then 0xA9. The bytes are
            // checked as UTF-8 only at the end, so a character split over several escapes
            // survives.
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return lossy_utf8(bytes);
}

// An empty query yields an empty map. "a=1&b&a=2&c==x" gives {a: "2", c: "=x"}: b has no '=', and
// only the first '=' splits. Names and values are decoded after splitting, so "%26" and "%3D" stay
// inside their piece.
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

// For "/api/browse?path=a%20b" the path is "/api/browse" and the query is {path: "a b"}. A target
// without '?' gets an empty query.
Answer route(ServiceState& state, std::string_view method, std::string_view target, std::string_view body) {
    const auto question = target.find('?');
    std::string_view path = target.substr(0, question);
    try {
        // The query is parsed inside the try, so a decoding exception also ends as a 400. It is
        // parsed only when the method is GET or POST; any other method gets not_found directly.
        const auto query = [&] { return parse_query(question == std::string_view::npos ? "" : target.substr(question + 1)); };
        if (method == "GET") return route_get(state, path, query());
        if (method == "POST") return route_post(state, path, query(), body);
        return not_found();
    } catch (const std::exception& e) {
        return error_answer(e);
    }
}

}  // namespace quillmere
