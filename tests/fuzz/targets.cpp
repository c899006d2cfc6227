#include "tests/fuzz/targets.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "common/posix.h"
#include "common/platform/mac_parse.h"
#include "engine/settings.h"
#include "io/detail/flac_blocks.h"
#include "io/embedded_picture.h"
#include "io/names.h"
#include "io/read.h"
#include "server/http/answer.h"
#include "server/storage/setup.h"

namespace fs = std::filesystem;

namespace quillmere::fuzz {

namespace {

std::string_view text_of(std::span<const std::uint8_t> input) {
    return {reinterpret_cast<const char*>(input.data()), input.size()};
}

// One scratch folder per process, made on first use and removed at exit: the readers that take
// a path get each input as a file in it.
const fs::path& scratch() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "quillmere-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch(), ec);
        });
        return fs::path(pattern);
    }();
    return folder;
}

fs::path put(std::string_view name, std::span<const std::uint8_t> input) {
    fs::path file = scratch() / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    if (!out.flush()) throw std::runtime_error("cannot write the fuzz input");
    return file;
}

// probe() and read_audio() on the bytes as a file. Its name has no extension, so the container
// is found by content alone, as for a misnamed file in a library.
void audio_reader(std::span<const std::uint8_t> input) {
    const fs::path file = put("track", input);
    try {
        (void)probe(file);
    } catch (const Error&) {
    }
    try {
        (void)read_audio(file);
    } catch (const Error&) {
    }
}

void flac_blocks(std::span<const std::uint8_t> input) {
    const fs::path file = put("blocks.flac", input);
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("cannot open the fuzz input");
    TagList tags;
    std::vector<Picture> pictures;
    read_flac_blocks(fd.get(), tags, pictures);
}

// The cover endpoint's own reader: a DSF file's metadata offset and the ID3v2 tag there, and the
// tag walk alone on the same bytes.
void dsf_picture_reader(std::span<const std::uint8_t> input) {
    (void)id3v2_picture(input);
    (void)dsf_picture(put("track.dsf", input));
}

// The size of a folder's cover image, read from its JPEG frame header or PNG IHDR chunk.
void image_size(std::span<const std::uint8_t> input) {
    const fs::path folder = scratch() / "album";
    fs::create_directories(folder);
    // Every candidate is tried as a JPEG and then as a PNG, whatever its name says.
    std::ofstream(folder / "cover.jpg", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    (void)folder_cover(folder);
}

void settings_json(std::span<const std::uint8_t> input) {
    try {
        const Settings settings = settings_from_json(parse_json(text_of(input)));
        settings.validate();
    } catch (const Error&) {
    }
}

void setup_json(std::span<const std::uint8_t> input) {
    try {
        (void)read_setup(text_of(input));
    } catch (const Error&) {
    }
}

void query_string(std::span<const std::uint8_t> input) {
    (void)parse_query(text_of(input));
    (void)percent_decode(text_of(input));
}

// The bytes as a path, "/" splitting folders as in a library.
void name_tags(std::span<const std::uint8_t> input) {
    TagList tags;
    (void)fill_from_path(fs::path(std::string(text_of(input))), tags);
}

void hdiutil_info(std::span<const std::uint8_t> input) { (void)platform::parse_hdiutil_info(text_of(input)); }

void vm_stat(std::span<const std::uint8_t> input) {
    constexpr std::uint64_t total_bytes = std::uint64_t{16} << 30;
    (void)platform::parse_vm_stat_available(text_of(input), total_bytes);
    (void)platform::parse_memsize(text_of(input));
}

constexpr std::array kTargets = {
    Target{"audio_reader", audio_reader},   Target{"flac_blocks", flac_blocks},
    Target{"dsf_picture", dsf_picture_reader}, Target{"image_size", image_size},
    Target{"settings_json", settings_json}, Target{"setup_json", setup_json},
    Target{"query_string", query_string},   Target{"name_tags", name_tags},
    Target{"hdiutil_info", hdiutil_info},   Target{"vm_stat", vm_stat},
};

}  // namespace

std::span<const Target> targets() { return kTargets; }

const Target* find_target(std::string_view name) {
    auto it = std::find_if(kTargets.begin(), kTargets.end(), [&](const Target& t) { return t.name == name; });
    return it == kTargets.end() ? nullptr : &*it;
}

}  // namespace quillmere::fuzz
