/*
 * Routes each request by exact method and path to one operation and wraps its result as an Answer.
 * Query parameters come from parse_query and are read by name, where a missing name gives empty
 * text. Any std::exception thrown while routing or inside an operation becomes an error answer.
 * change_setup chains apply_setup, the cover cache and the search index rebuild. quit is the only
 * route whose effect comes after the answer, through after_sent.
 */
#include "server/routes.h"

#include "common/error.h"
#include "common/lang.h"
#include "common/text.h"
#include "server/storage/archive.h"
#include "server/library/cover.h"
#include "server/library/library.h"
#include "server/page/page.h"
#include "server/jobs/queue.h"
#include "server/storage/ramdisk.h"
#include "server/library/search.h"
#include "server/storage/setup.h"
#include "server/jobs/status.h"
#include "server/state/service_state.h"

namespace quillmere {

namespace {

constexpr const char* page_type = "text/html; charset=utf-8";


// Only a service started from an application bundle can be ended from the page; from a terminal
// it is ended there. The service ends, as on SIGTERM, only once the answer has reached the
// browser; when it cannot be sent, the service keeps running.
Answer quit(ServiceState& state) {
    // Outside a bundle this answers exactly as an unknown path does.
    if (!state.can_quit) return not_found();
    state.service_log(tr("Quillmere wird beendet", "Quillmere is shutting down"));
    Answer answer = json_answer(Json{{"ok", true}});
    // The shutdown is requested only after the browser has the {"ok": true} answer. The lambda
    // holds the state by reference, which stays valid because the state must outlive the HTTP
    // service.
    answer.after_sent = [&state] { state.request_shutdown(); };
    return answer;
}


using Query = std::map<std::string, std::string>;

// A missing parameter gives empty text, so for example "/api/queue/remove" without "id" calls
// remove_item with "".
std::string query_value(const Query& query, const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

// Paths must match exactly: "/api/queue/" with a trailing slash is 404. Bodies go to the
// operations as raw JSON text.
Answer route_post(ServiceState& state, std::string_view path, const Query& query, std::string_view body) {
    if (path == "/api/settings") return json_answer(set_settings(state, body));
    if (path == "/api/setup") return json_answer(change_setup(state, read_setup(body)));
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
    // "/" and "/index.html" serve the same compiled-in page; "no-store" makes the browser fetch it
    // anew each time.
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

// apply_setup runs first, so when it throws, the covers and the index are left as they were. The
// cover cache depends on the library folders, and the index is rebuilt against the newly installed
// ones.
Json change_setup(ServiceState& state, const Setup& request) {
    Json view = apply_setup(state, request);
    state.covers.clear();
    rebuild_search_index(state);
    return view;
}

Answer route(ServiceState& state, std::string_view method, std::string_view target, std::string_view body) {
    // The target is split at the first '?': "/api/browse?path=/a" gives path "/api/browse" and
    // query text "path=/a". Without '?', substr(0, npos) keeps the whole target as the path.
    const auto question = target.find('?');
    std::string_view path = target.substr(0, question);
    try {
        // The query is parsed only for GET and POST, inside the try, so a query that fails to
        // parse also becomes an error answer.
        const auto query = [&] { return parse_query(question == std::string_view::npos ? "" : target.substr(question + 1)); };
        if (method == "GET") return route_get(state, path, query());
        if (method == "POST") return route_post(state, path, query(), body);
        return not_found();
    } catch (const std::exception& e) {
        // No exception leaves route, so the HTTP service always receives an Answer.
        return error_answer(e);
    }
}

}  // namespace quillmere
