/*
 * Two tables shared between conversions, each guarded by its own lock: AlbumCache keeps albums
 * under a key and their path list, and StateRegistry keeps modulator states per key and track
 * index until a take hands them over. Both append at the back and, once album_table_capacity
 * entries are held, drop from the front, so the oldest entry goes first.
 */
#include "engine/detail/album_tables.h"

#include <algorithm>
#include <utility>

namespace quillmere {

namespace fs = std::filesystem;

// A hit needs the same key and the same paths in the same order and number; insert does not remove
// duplicates, so the oldest match wins.
std::shared_ptr<const Album> AlbumCache::find(const std::string& key, std::span<const fs::path> paths) const {
    std::lock_guard guard(lock_);
    for (const Entry& e : entries_)
        if (e.key == key && std::equal(e.album->paths.begin(), e.album->paths.end(), paths.begin(), paths.end()))
            return e.album;
    return nullptr;
}

void AlbumCache::insert(std::string key, std::shared_ptr<const Album> album) {
    std::lock_guard guard(lock_);
    while (entries_.size() >= album_table_capacity) entries_.pop_front();
    entries_.push_back({std::move(key), std::move(album)});
}

void AlbumCache::erase(const std::shared_ptr<const Album>& album) {
    std::lock_guard guard(lock_);
    // Matches by pointer identity, not by album contents.
    std::erase_if(entries_, [&](const Entry& e) { return e.album == album; });
}

std::size_t AlbumCache::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

std::optional<std::vector<ModulatorState>> StateRegistry::take(const std::string& key, std::size_t index,
                                                               std::size_t channels) {
    std::lock_guard guard(lock_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.key == key && e.index == index && e.channels == channels;
    });
    // A differing channel count leaves the entry in place and yields nothing.
    if (it == entries_.end()) return std::nullopt;
    std::vector<ModulatorState> states = std::move(it->states);
    entries_.erase(it);
    return states;
}

void StateRegistry::store(std::string key, std::size_t index, std::vector<ModulatorState> states) {
    std::lock_guard guard(lock_);
    // The old entry for this key and index goes before trimming, so replacing an entry does not
    // evict another one.
    std::erase_if(entries_, [&](const Entry& e) { return e.key == key && e.index == index; });
    while (entries_.size() >= album_table_capacity) entries_.pop_front();
    const std::size_t channels = states.size();
    entries_.push_back({std::move(key), index, std::move(states), channels});
}

bool StateRegistry::contains(const std::string& key, std::size_t index) const {
    std::lock_guard guard(lock_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.key == key && e.index == index; });
}

std::size_t StateRegistry::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace quillmere
