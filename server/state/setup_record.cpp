#include "server/state/setup_record.h"

#include "common/json.h"

namespace fs = std::filesystem;

namespace quillmere {

Setup read_setup(std::string_view text) {
    Json object = parse_json_object(text);
    Setup setup;
    setup.libraries = required_member<std::vector<std::string>>(object, "libraries");
    setup.output = required_member<std::string>(object, "output");
    if (auto it = object.find("klang"); it != object.end() && !it->is_null()) setup.klang = settings_from_json(*it);
    setup.archiv = optional_member<std::string>(object, "archiv");
    setup.archiv_auto = optional_member<bool>(object, "archiv_auto").value_or(false);
    setup.sprache = optional_member<std::string>(object, "sprache");
    return setup;
}

std::string setup_file_text(const Setup& record, const Settings& settings, const std::optional<std::string>& sprache) {
    nlohmann::ordered_json j;
    j["libraries"] = record.libraries;
    j["output"] = record.output;
    j["klang"] = settings_to_json(settings);
    if (record.archiv) j["archiv"] = *record.archiv;
    j["archiv_auto"] = record.archiv_auto;
    if (sprache) j["sprache"] = *sprache;
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

fs::path resolve_folder(const fs::path& path, std::error_code& ec) { return fs::canonical(path, ec); }

bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace quillmere
