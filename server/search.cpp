/*
 * Builds and queries the folder search index. An IndexBuild walks each library depth-first,
 * collects folder names into a private batch and moves each batch into the shared index under
 * search_lock. Every check compares its generation with the state's search_generation; once a
 * newer build is numbered, the old one stops walking and drops what it holds. The last flush also
 * marks the index ready. search scans the entries under the same lock and matches every
 * lower-cased word of the query as a substring of the lower-cased folder name.
 */
#include "server/search.h"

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
#include "server/paths.h"
#include "server/state.h"

namespace fs = std::filesystem;

namespace quillmere {

namespace {

// A folder by device and inode, to notice a link that leads back up the walk.
using FolderId = std::pair<dev_t, ino_t>;

// One build for one generation. The pending batch and the stack of folder ids belong only to this
// object; the shared index is touched only while holding search_lock.
class IndexBuild {
public:
    IndexBuild(ServiceState& state, std::uint64_t generation) : state_(&state), generation_(generation) {}

    void run() {
        // A superseded build skips every remaining folder, because walk returns at once when
        // current() is false.
        for (const auto& library : state_->libraries()) walk(library, 0);
        std::size_t count = 0;
        {
            std::lock_guard lock(state_->search_lock);
            // A build overtaken during the walk neither flushes nor sets ready, so the newer
            // build's index is left alone.
            if (!current()) return;
            flush_locked();
            state_->search_index.ready = true;
            count = state_->search_index.entries.size();
        }
        // The log line is written after the lock is released.
        state_->service_log(tr("Suche bereit: {} Ordner", "Search ready: {} folders", count));
    }

private:
    // The generation is read afresh on each call, so a rebuild started meanwhile is seen at the
    // next folder.
    bool current() const { return state_->search_generation.load() == generation_; }

    void flush_locked() {
        auto& entries = state_->search_index.entries;
        entries.insert(entries.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
        pending_.clear();
    }

    void walk(const fs::path& folder, int depth) {
        // walk(library, 0) lists the level-1 folders. The call at depth 6 still lists level-7
        // folders into the index, and those are then not entered. The library folder itself is
        // never an entry.
        if (depth >= search_depth || !current()) return;
        struct stat about {};
        // stat follows links, so a link to a folder gets the target's device and inode. A folder
        // that cannot be stat'ed is skipped together with everything below it.
        if (::stat(folder.c_str(), &about) != 0) return;
        const FolderId id{about.st_dev, about.st_ino};
        // A link to a folder further up would have the walk go round until the depth bound, each
        // round multiplying the work; the folder is indexed but not entered again.
        for (const auto& above : walking_)
            if (above == id) return;

        std::vector<fs::path> folders;
        std::error_code ec;
        // A listing error ends the loop, keeping the folders found up to that point.
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path name = it->path().filename();
            std::error_code kind_ec;
            // is_directory follows links, so links to folders are indexed and entered. An entry
            // whose kind cannot be read counts as not a folder.
            if (is_skipped_name(name) || !it->is_directory(kind_ec)) continue;
            // The name is stored lower-cased for matching against the lower-cased query words; the
            // full path is kept for the answer.
            pending_.push_back({lower_text(path_text(name)), path_text(it->path())});
            folders.push_back(it->path());
        }
        // The size is checked only after a whole folder has been listed, so one flush can carry
        // more than search_batch entries. When the build has been superseded, the batch is dropped
        // instead of flushed.
        if (pending_.size() >= search_batch) {
            std::lock_guard lock(state_->search_lock);
            if (current()) flush_locked();
            else pending_.clear();
        }
        // Only the current chain of ancestors is kept here, pushed before recursing and popped
        // after, so only a link back up that chain is cut.
        walking_.push_back(id);
        for (const auto& sub : folders) walk(sub, depth + 1);
        walking_.pop_back();
    }

    ServiceState* state_;
    std::uint64_t generation_;
    std::vector<SearchEntry> pending_;
    std::vector<FolderId> walking_;
};

// Splits on the six ASCII blank characters and drops empty words: "  abbey\troad " gives ["abbey",
// "road"].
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

void start_index_build(std::shared_ptr<ServiceState> state, std::uint64_t generation) {
    // The thread owns a share of the state, so the state outlives the build.
    std::thread([state, build = IndexBuild(*state, generation)]() mutable { build.run(); }).detach();
}

// Runs the same build and returns only when it is done or has been superseded.
void build_index(ServiceState& state, std::uint64_t generation) { IndexBuild(state, generation).run(); }

Json search(ServiceState& state, std::string_view query) {
    // Both the query and the stored names go through lower_text, so matching ignores case as far
    // as lower_text does.
    const auto words = words_of(lower_text(query));
    Json hits = Json::array();
    bool ready = false;
    std::vector<std::string> found;
    {
        // Only paths are copied under the lock; the JSON is built after the lock is released, so
        // the builder waits less.
        std::lock_guard lock(state.search_lock);
        ready = state.search_index.ready;
        if (!words.empty()) {
            for (const auto& entry : state.search_index.entries) {
                bool all = true;
                for (const auto& word : words)
                    if (entry.name.find(word) == std::string::npos) {
                        all = false;
                        break;
                    }
                if (!all) continue;
                found.push_back(entry.path);
                // The scan stops at search_hits, so earlier index entries win and later matches
                // are never seen.
                if (found.size() == search_hits) break;
            }
        }
    }
    // The displayed name is the last component of the stored path.
    for (const auto& path : found) hits.push_back(Json{{"name", path_text(fs::path(path).filename())}, {"path", path}});
    return Json{{"ready", ready}, {"hits", hits}};
}

}  // namespace quillmere
