// The records that carry tags and pictures from a source file to what we write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

// Ordered (key, value) pairs with upper-case keys. A key may repeat with different values; an
// identical pair never appears twice. Insertion order is kept when written out.
class TagList {
public:
    using Entry = std::pair<std::string, std::string>;

    // The value of the first entry whose key equals `key` byte for byte.
    std::optional<std::string> get(std::string_view key) const;

    // Appends unless the identical pair is present already.
    void push(std::string key, std::string value);

    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }

    bool operator==(const TagList&) const = default;

private:
    std::vector<Entry> entries_;
};

struct Picture {
    std::string mime;               // media type, e.g. "image/jpeg"
    std::vector<std::uint8_t> data; // the complete image file
    std::uint32_t kind = 3;         // ID3v2 / FLAC picture type; 3 = front cover
    std::uint32_t width = 0;        // pixels, 0 when unknown
    std::uint32_t height = 0;       // pixels, 0 when unknown

    bool operator==(const Picture&) const = default;
};

}  // namespace quillmere
