#include "server/library/search.h"
#include "common/stop.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/lang.h"
#include "common/text.h"
#include "server/storage/paths.h"
#include "server/state/service_state.h"

namespace fs = std::filesystem;

namespace quillmere {

namespace {

// A folder by device and inode, to notice a link that leads back up the walk.
using FolderId = std::pair<dev_t, ino_t>;

class IndexBuild {
public:
    IndexBuild(ServiceState& state, std::uint64_t generation, StopToken stop)
        : state_(&state), generation_(generation), stop_(std::move(stop)) {}

    void run() {
        for (const auto& library : state_->libraries()) walk(library, 0);
        if (stop_.stop_requested()) return;
        const std::optional<std::size_t> count = state_->search.finish(generation_, pending_);
        if (count) state_->service_log(tr("Suche bereit: {} Ordner", "Search ready: {} folders", *count));
    }

private:
    // A newer build has begun, or the service is ending.
    bool current() const { return !stop_.stop_requested() && state_->search.current(generation_); }

    void walk(const fs::path& folder, int depth) {
        if (depth >= search_depth || !current()) return;
        struct stat about {};
        if (::stat(folder.c_str(), &about) != 0) return;
        const FolderId id{about.st_dev, about.st_ino};
        // A link to a folder further up would have the walk go round until the depth bound, each
        // round multiplying the work; the folder is indexed but not entered again.
        for (const auto& above : walking_)
            if (above == id) return;

        std::vector<fs::path> folders;
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path name = it->path().filename();
            std::error_code kind_ec;
            if (is_skipped_name(name) || !it->is_directory(kind_ec)) continue;
            pending_.push_back({lower_text(path_text(name)), path_text(it->path())});
            folders.push_back(it->path());
        }
        if (pending_.size() >= search_batch && !state_->search.add(generation_, pending_)) pending_.clear();
        walking_.push_back(id);
        for (const auto& sub : folders) walk(sub, depth + 1);
        walking_.pop_back();
    }

    ServiceState* state_;
    std::uint64_t generation_;
    StopToken stop_;
    std::vector<SearchEntry> pending_;
    std::vector<FolderId> walking_;
};

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace

void rebuild_search_index(ServiceState& state) {
    const std::uint64_t generation = state.search.begin_build();
    try {
        state.background.start([&state, generation](StopToken stop) {
            IndexBuild(state, generation, std::move(stop)).run();
        });
    } catch (const std::exception&) {
        // The service is ending, or the system has no thread to spare: the index stays empty and a
        // search answers that it is not ready.
    }
}

void build_index(ServiceState& state) { IndexBuild(state, state.search.begin_build(), {}).run(); }

Json search(ServiceState& state, std::string_view query) {
    const auto [found, ready] = state.search.find(words_of(lower_text(query)), search_hits);
    Json hits = Json::array();
    for (const auto& path : found) hits.push_back(Json{{"name", path_text(fs::path(path).filename())}, {"path", path}});
    return Json{{"ready", ready}, {"hits", hits}};
}

}  // namespace quillmere
