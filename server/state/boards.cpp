/*
 * Each board method takes its own lock for a single copy or change. The log writes to standard
 * output before locking, the cover cache empties itself when overfull, and the search index checks
 * a build number on every append, so the batches of a superseded build are dropped.
 */
#include "server/state/boards.h"

#include <algorithm>
#include <cstdio>

#include "server/state/setup_record.h"

namespace quillmere {

void ServiceLog::line(const std::string& text) {
    // One call per line, so lines from different threads never interleave; the flush makes the
    // line visible at once even when standard output is a pipe. Written before the lock is taken.
    const std::string out = text + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    MutexLock guard(lock_);
    // Popping from the front keeps the 200 newest lines: the 201st line drops the oldest.
    lines_.push_back(text);
    while (lines_.size() > service_log_capacity) lines_.pop_front();
}

std::vector<std::string> ServiceLog::lines() const {
    MutexLock guard(lock_);
    return {lines_.begin(), lines_.end()};
}

std::vector<std::string> ServiceLog::last(std::size_t count) const {
    MutexLock guard(lock_);
    // With 5 lines and a count of 3 the copy starts at the third line; a count of 0 gives nothing,
    // and a count above the size gives all.
    auto first = lines_.size() > count ? lines_.end() - static_cast<std::ptrdiff_t>(count) : lines_.begin();
    return {first, lines_.end()};
}

std::optional<std::optional<Cover>> CoverCache::find(const std::filesystem::path& path) const {
    MutexLock guard(lock_);
    auto it = covers_.find(path);
    if (it == covers_.end()) return std::nullopt;
    return it->second;
}

void CoverCache::store(const std::filesystem::path& path, std::optional<Cover> cover) {
    MutexLock guard(lock_);
    // The size is checked before inserting, so the cache can reach 2001 entries; the next store
    // then clears it and leaves one.
    if (covers_.size() > cover_cache_capacity) covers_.clear();
    covers_.insert_or_assign(path, std::move(cover));
}

void CoverCache::clear() {
    MutexLock guard(lock_);
    covers_.clear();
}

void CoverCache::forget_below(const std::filesystem::path& folder) {
    MutexLock guard(lock_);
    std::erase_if(covers_, [&](const auto& entry) { return lies_within(entry.first, folder); });
}

std::uint64_t SearchIndex::begin_build() {
    // Numbered and emptied in one hold, so two rebuilds at once cannot empty each other's entries
    // out of order.
    MutexLock guard(lock_);
    entries_.clear();
    ready_ = false;
    // Build numbers start at 1, as build_ starts at 0.
    return ++build_;
}

bool SearchIndex::current(std::uint64_t build) const {
    MutexLock guard(lock_);
    return build_ == build;
}

bool SearchIndex::add(std::uint64_t build, std::vector<SearchEntry>& entries) {
    MutexLock guard(lock_);
    // A stale build leaves the caller's batch untouched; a current one moves it in and empties the
    // vector for reuse.
    if (build_ != build) return false;
    entries_.insert(entries_.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    entries.clear();
    return true;
}

std::optional<std::size_t> SearchIndex::finish(std::uint64_t build, std::vector<SearchEntry>& entries) {
    MutexLock guard(lock_);
    if (build_ != build) return std::nullopt;
    entries_.insert(entries_.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    entries.clear();
    ready_ = true;
    return entries_.size();
}

std::pair<std::vector<std::string>, bool> SearchIndex::find(const std::vector<std::string>& words,
                                                            std::size_t limit) const {
    std::vector<std::string> found;
    MutexLock guard(lock_);
    // No words yields no paths, not every entry.
    if (words.empty()) return {found, ready_};
    for (const auto& entry : entries_) {
        const bool all = std::all_of(words.begin(), words.end(),
                                     [&](const std::string& word) { return entry.name.find(word) != std::string::npos; });
        if (!all) continue;
        found.push_back(entry.path);
        // The check follows the push, so a limit of 0 never stops the loop and every match is
        // returned.
        if (found.size() == limit) break;
    }
    return {found, ready_};
}

std::size_t SearchIndex::size() const {
    MutexLock guard(lock_);
    return entries_.size();
}

}  // namespace quillmere
