/*
 * Keeps tags in a vector searched linearly: get returns the first matching key, and push appends
 * only a pair not yet present, keeping insertion order.
 */
#include "io/tags.h"

#include <algorithm>

namespace quillmere {

std::optional<std::string> TagList::get(std::string_view key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void TagList::push(std::string key, std::string value) {
    Entry entry{std::move(key), std::move(value)};
    if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end()) entries_.push_back(std::move(entry));
}

}  // namespace quillmere
