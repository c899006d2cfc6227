// The two memories of an album session: measured albums, so that the tracks after the first start
// at once, and the modulator states a finished track leaves for the next one. Both hold a few
// entries only, are consulted with exact keys, and live as long as their session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/modulator.h"
#include "engine/job.h"

namespace quillmere {

// One album as measured: read-only once made, shared by every track that uses it.
struct Album {
    bool peak_valid = false;  // the peak is only measured when the level is Auto
    double peak = 0.0;        // largest Stage 1 magnitude over the album, with neighbouring context
    std::vector<std::filesystem::path> paths;  // the tracks, in folder order
    std::vector<std::uint64_t> lengths;        // source frames per track
    std::vector<std::uint64_t> ends;           // where each track ends, source frames from the album start
};

// When a new entry would make one more than this, the oldest goes first.
constexpr std::size_t album_table_capacity = 8;

// Measured albums by album key. Each call holds the lock only for the lookup or the insertion.
class AlbumCache {
public:
    // The album stored under `key` whose tracks are exactly `paths`, in this order.
    std::shared_ptr<const Album> find(const std::string& key, std::span<const std::filesystem::path> paths) const;
    void insert(std::string key, std::shared_ptr<const Album> album);
    // Forgets `album` (found stale by a later track).
    void erase(const std::shared_ptr<const Album>& album);
    std::size_t size() const;

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const Album> album;
    };
    mutable std::mutex lock_;
    std::deque<Entry> entries_;  // oldest first
};

// Modulator end states by state key and track index. An entry is taken by the next track, so
// states pass only from a track to the one converted right after it.
class StateRegistry {
public:
    // Removes and returns the states of track `index` under `key`, when they were stored for
    // `channels` channels.
    std::optional<std::vector<ModulatorState>> take(const std::string& key, std::size_t index, std::size_t channels);
    // Replaces what `key` and `index` held; one state per channel, in channel order.
    void store(std::string key, std::size_t index, std::vector<ModulatorState> states);
    bool contains(const std::string& key, std::size_t index) const;
    std::size_t size() const;

private:
    struct Entry {
        std::string key;
        std::size_t index = 0;
        std::vector<ModulatorState> states;
        std::size_t channels = 0;
    };
    mutable std::mutex lock_;
    std::deque<Entry> entries_;  // oldest first
};

struct AlbumSession::Tables {
    AlbumCache albums;
    StateRegistry states;
};

}  // namespace quillmere
