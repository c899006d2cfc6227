// Damaged sources, made at test time from short fixtures that real tools write: truncations,
// flipped bits in headers and samples, lying sizes, zeroed blocks, absurd channel counts and
// rates, metadata that claims more than the file holds, ID3 tags with runaway frame sizes. Each
// is converted to FLAC and to DSF by quillmere-convert as built in this (sanitizer) build. Every
// conversion either succeeds with a complete output or fails with a message naming the source,
// leaving nothing behind; none crashes, trips a sanitizer or takes more than its memory bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/child.h"
#include "tests/support/sources.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;

namespace quillmere::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Peak resident memory of one conversion of a half-second source, ASan's shadow and quarantine
// included: measured at 104 MiB on average and 182 MiB at most, so a reader that believed a lying
// size (a gigabyte per channel) fails this.
constexpr std::uint64_t max_peak_rss_kib = 512 * 1024;
// Sanitizer reports end the child with these codes, so they cannot pass for a clean failure.
constexpr int asan_exit_code = 86;
constexpr int ubsan_exit_code = 87;

struct Damaged {
    std::string name;  // the file's name, which the failure message has to name
    Bytes bytes;
};

Bytes load(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The offset of the first `tag` at or after `from`; npos when there is none.
std::size_t find(const Bytes& bytes, std::string_view tag, std::size_t from = 0) {
    auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(from, bytes.size())), bytes.end(),
                          tag.begin(), tag.end());
    return it == bytes.end() ? std::string::npos : static_cast<std::size_t>(it - bytes.begin());
}

std::size_t b_le32(const Bytes& b, std::size_t at) {
    return at + 4 > b.size() ? 0 : b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::size_t{b[at + 3]} << 24;
}
std::size_t b_be32(const Bytes& b, std::size_t at) {
    return at + 4 > b.size() ? 0 : std::size_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

void put_le(Bytes& b, std::size_t at, std::uint64_t v, int count) {
    for (int i = 0; i < count; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_be(Bytes& b, std::size_t at, std::uint64_t v, int count) {
    for (int i = 0; i < count; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * (count - 1 - i)));
}

// An ID3v2.3 tag (id3v2.3.0 3.1, 3.3) with one TIT2 frame whose stated size is `frame_size`,
// and the tag's own syncsafe size `tag_size` (0: the true one).
Bytes id3_tag(std::uint32_t frame_size, std::uint32_t tag_size = 0) {
    const std::string title = "\x03Runaway";
    Bytes frames{'T', 'I', 'T', '2', 0, 0, 0, 0, 0, 0};
    put_be(frames, 4, frame_size, 4);
    frames.insert(frames.end(), title.begin(), title.end());
    const std::uint32_t size = tag_size ? tag_size : static_cast<std::uint32_t>(frames.size());
    Bytes tag{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) tag[6 + i] = static_cast<std::uint8_t>((size >> (7 * (3 - i))) & 0x7F);
    tag.insert(tag.end(), frames.begin(), frames.end());
    return tag;
}

class Corpus {
public:
    void add(std::string name, Bytes bytes) { files_.push_back({std::move(name), std::move(bytes)}); }
    // A copy of `source` changed by `change`; passed over when the change finds nothing to change.
    template <typename Change>
    void derive(const Damaged& source, const std::string& what, Change change) {
        Bytes bytes = source.bytes;
        if (change(bytes)) add(fmt::format("{}-{}", what, source.name), std::move(bytes));
    }
    const std::vector<Damaged>& files() const { return files_; }

private:
    std::vector<Damaged> files_;
};

// The same damage for every fixture: cuts, flips, zeroed blocks.
void generic_damage(Corpus& corpus, const Damaged& source, std::mt19937_64& random) {
    const std::size_t size = source.bytes.size();
    // Cuts inside the first headers byte by byte, then through the whole file.
    const std::size_t cuts[] = {0, 3, 4, 8, 11, 12, 16, 24, 36, 40, 44, 60, 100, 200, 400, 1000};
    for (std::size_t at : cuts)
        if (at < size) corpus.derive(source, fmt::format("cut{}", at), [&](Bytes& b) { b.resize(at); return true; });
    for (int tenth = 1; tenth < 10; ++tenth)
        corpus.derive(source, fmt::format("cut{}of10", tenth), [&](Bytes& b) { b.resize(size * tenth / 10); return true; });
    corpus.derive(source, "cutlast", [&](Bytes& b) { b.pop_back(); return true; });

    const std::size_t header = std::min<std::size_t>(size, 512);
    for (int i = 0; i < 8; ++i) {
        const std::size_t at = random() % header;
        const int bit = static_cast<int>(random() % 8);
        corpus.derive(source, fmt::format("headbit{}.{}", at, bit), [&](Bytes& b) { b[at] ^= 1u << bit; return true; });
    }
    for (int i = 0; i < 4; ++i) {
        const std::size_t at = size / 2 + random() % (size / 2);
        corpus.derive(source, fmt::format("audiobit{}", at), [&](Bytes& b) { b[at] ^= 0x10; return true; });
    }
    for (std::size_t at : {std::size_t{0}, std::size_t{64}, size / 3, size - std::min<std::size_t>(size, 512)})
        corpus.derive(source, fmt::format("zero{}", at), [&](Bytes& b) {
            std::fill(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(std::min(size, at + 512)), 0);
            return true;
        });
}

void wav_damage(Corpus& corpus, const Damaged& wav) {
    const std::size_t fmt_at = find(wav.bytes, "fmt ");
    const std::size_t data_at = find(wav.bytes, "data");
    auto in_fmt = [&](std::size_t field, std::uint64_t value, int count) {
        return [=](Bytes& b) { put_le(b, fmt_at + 8 + field, value, count); return fmt_at != std::string::npos; };
    };
    corpus.derive(wav, "riff-size-huge", [](Bytes& b) { put_le(b, 4, 0xFFFFFFFF, 4); return true; });
    corpus.derive(wav, "riff-size-zero", [](Bytes& b) { put_le(b, 4, 0, 4); return true; });
    corpus.derive(wav, "data-size-huge", [&](Bytes& b) { put_le(b, data_at + 4, 0xFFFFFFF0, 4); return true; });
    corpus.derive(wav, "data-size-double", [&](Bytes& b) { put_le(b, data_at + 4, 2 * (b.size() - data_at), 4); return true; });
    corpus.derive(wav, "data-size-odd", [&](Bytes& b) { put_le(b, data_at + 4, 3, 4); return true; });
    corpus.derive(wav, "fmt-size-huge", [&](Bytes& b) { put_le(b, fmt_at + 4, 0xFFFFFF00, 4); return true; });
    corpus.derive(wav, "channels-65535", in_fmt(2, 65535, 2));
    corpus.derive(wav, "channels-0", in_fmt(2, 0, 2));
    corpus.derive(wav, "channels-255", in_fmt(2, 255, 2));
    corpus.derive(wav, "rate-max", in_fmt(4, 0xFFFFFFFF, 4));
    corpus.derive(wav, "rate-0", in_fmt(4, 0, 4));
    corpus.derive(wav, "rate-1", in_fmt(4, 1, 4));
    corpus.derive(wav, "rate-2147483647", in_fmt(4, 0x7FFFFFFF, 4));
    corpus.derive(wav, "bits-0", in_fmt(14, 0, 2));
    corpus.derive(wav, "bits-65535", in_fmt(14, 65535, 2));
    corpus.derive(wav, "align-0", in_fmt(12, 0, 2));
    corpus.derive(wav, "align-huge", in_fmt(12, 65535, 2));
    corpus.derive(wav, "codec-float", in_fmt(0, 3, 2));
    corpus.derive(wav, "codec-unknown", in_fmt(0, 0x1234, 2));
    // An "id3 " chunk after the samples, its tag's frame running far beyond the file.
    for (std::uint32_t frame : {0x7FFFFFFFu, 0xFFFFFFFFu, 0x100u})
        corpus.derive(wav, fmt::format("id3-frame-{:x}", frame), [&](Bytes& b) {
            Bytes tag = id3_tag(frame);
            Bytes chunk{'i', 'd', '3', ' ', 0, 0, 0, 0};
            put_le(chunk, 4, tag.size(), 4);
            chunk.insert(chunk.end(), tag.begin(), tag.end());
            b.insert(b.end(), chunk.begin(), chunk.end());
            put_le(b, 4, b.size() - 8, 4);
            return true;
        });
}

void rf64_damage(Corpus& corpus, const Damaged& rf64) {
    const std::size_t ds64 = find(rf64.bytes, "ds64");
    if (ds64 == std::string::npos) return;
    for (auto [field, name] : {std::pair{8, "riff"}, std::pair{16, "data"}, std::pair{24, "frames"}}) {
        corpus.derive(rf64, fmt::format("ds64-{}-huge", name), [&](Bytes& b) { put_le(b, ds64 + field, ~0ull >> 1, 8); return true; });
        corpus.derive(rf64, fmt::format("ds64-{}-zero", name), [&](Bytes& b) { put_le(b, ds64 + field, 0, 8); return true; });
    }
    corpus.derive(rf64, "ds64-table-huge", [&](Bytes& b) { put_le(b, ds64 + 32, 0xFFFFFFFF, 4); return true; });
}

void aiff_damage(Corpus& corpus, const Damaged& aiff) {
    const std::size_t comm = find(aiff.bytes, "COMM");
    const std::size_t ssnd = find(aiff.bytes, "SSND");
    corpus.derive(aiff, "form-size-huge", [](Bytes& b) { put_be(b, 4, 0xFFFFFFFF, 4); return true; });
    corpus.derive(aiff, "comm-size-huge", [&](Bytes& b) { put_be(b, comm + 4, 0x7FFFFFFF, 4); return true; });
    corpus.derive(aiff, "channels-65535", [&](Bytes& b) { put_be(b, comm + 8, 65535, 2); return true; });
    corpus.derive(aiff, "channels-0", [&](Bytes& b) { put_be(b, comm + 8, 0, 2); return true; });
    corpus.derive(aiff, "frames-huge", [&](Bytes& b) { put_be(b, comm + 10, 0xFFFFFFFF, 4); return true; });
    corpus.derive(aiff, "bits-0", [&](Bytes& b) { put_be(b, comm + 14, 0, 2); return true; });
    corpus.derive(aiff, "bits-255", [&](Bytes& b) { put_be(b, comm + 14, 255, 2); return true; });
    // The rate is an 80-bit extended float: exponents far up and far down.
    corpus.derive(aiff, "rate-huge", [&](Bytes& b) { put_be(b, comm + 16, 0x7FFE, 2); return true; });
    corpus.derive(aiff, "rate-tiny", [&](Bytes& b) { put_be(b, comm + 16, 0x0001, 2); return true; });
    corpus.derive(aiff, "rate-zero", [&](Bytes& b) { std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(comm + 16), 10, 0); return true; });
    corpus.derive(aiff, "ssnd-size-huge", [&](Bytes& b) { put_be(b, ssnd + 4, 0xFFFFFFF0, 4); return true; });
    corpus.derive(aiff, "ssnd-offset-huge", [&](Bytes& b) { put_be(b, ssnd + 8, 0x7FFFFFFF, 4); return true; });
    const std::size_t id3 = find(aiff.bytes, "ID3 ");
    if (id3 != std::string::npos)
        for (std::uint32_t frame : {0x7FFFFFFFu, 0xFFFFFFFFu})
            corpus.derive(aiff, fmt::format("id3-frame-{:x}", frame), [&](Bytes& b) {
                put_be(b, id3 + 8 + 10 + 4, frame, 4);  // the first frame's size
                return true;
            });
}

// The metadata blocks of a FLAC stream: offset of each block header after "fLaC".
std::vector<std::size_t> flac_blocks(const Bytes& b) {
    std::vector<std::size_t> blocks;
    std::size_t at = 4;
    while (at + 4 <= b.size()) {
        blocks.push_back(at);
        const bool last = b[at] & 0x80;
        at += 4 + (std::size_t{b[at + 1]} << 16 | std::size_t{b[at + 2]} << 8 | b[at + 3]);
        if (last) break;
    }
    return blocks;
}

void flac_damage(Corpus& corpus, const Damaged& flac) {
    // STREAMINFO (RFC 9639, 8.2) starts at 8: rate 20 bits at 18, channels 3 and bits 5 after it,
    // then 36 bits of total samples.
    corpus.derive(flac, "rate-0", [](Bytes& b) { b[18] = 0; b[19] = 0; b[20] &= 0x0F; return true; });
    corpus.derive(flac, "rate-max", [](Bytes& b) { b[18] = 0xFF; b[19] = 0xFF; b[20] |= 0xF0; return true; });
    corpus.derive(flac, "channels-8", [](Bytes& b) { b[20] |= 0x0E; return true; });
    corpus.derive(flac, "bits-32", [](Bytes& b) { b[20] |= 0x01; b[21] |= 0xF0; return true; });
    corpus.derive(flac, "frames-huge", [](Bytes& b) { b[21] |= 0x0F; std::fill_n(b.begin() + 22, 4, 0xFF); return true; });
    corpus.derive(flac, "frames-1", [](Bytes& b) { b[21] &= 0xF0; put_be(b, 22, 1, 4); return true; });
    corpus.derive(flac, "blocksize-0", [](Bytes& b) { put_be(b, 8, 0, 4); return true; });
    corpus.derive(flac, "framesize-huge", [](Bytes& b) { put_be(b, 12, 0xFFFFFF, 3); put_be(b, 15, 0xFFFFFF, 3); return true; });
    const auto blocks = flac_blocks(flac.bytes);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::size_t at = blocks[i];
        const int type = flac.bytes[at] & 0x7F;
        corpus.derive(flac, fmt::format("block{}-type{}-length-max", i, type), [&](Bytes& b) { put_be(b, at + 1, 0xFFFFFF, 3); return true; });
        corpus.derive(flac, fmt::format("block{}-type{}-length-0", i, type), [&](Bytes& b) { put_be(b, at + 1, 0, 3); return true; });
        corpus.derive(flac, fmt::format("block{}-type{}-not-last", i, type), [&](Bytes& b) { b[at] &= 0x7F; return true; });
        if (type == 4) {  // VORBIS_COMMENT: vendor length, count, first comment's length
            corpus.derive(flac, "comment-vendor-huge", [&](Bytes& b) { put_le(b, at + 4, 0xFFFFFFFF, 4); return true; });
            const std::size_t vendor = b_le32(flac.bytes, at + 4);
            corpus.derive(flac, "comment-count-huge", [&](Bytes& b) { put_le(b, at + 8 + vendor, 0xFFFFFFFF, 4); return true; });
            corpus.derive(flac, "comment-length-huge", [&](Bytes& b) { put_le(b, at + 12 + vendor, 0xFFFFFFF0, 4); return true; });
        }
        if (type == 6) {  // PICTURE: type, media type length, ...
            corpus.derive(flac, "picture-mime-huge", [&](Bytes& b) { put_be(b, at + 8, 0xFFFFFFFF, 4); return true; });
            const std::size_t mime = b_be32(flac.bytes, at + 8);
            corpus.derive(flac, "picture-description-huge", [&](Bytes& b) { put_be(b, at + 12 + mime, 0xFFFFFFF0, 4); return true; });
            const std::size_t description = b_be32(flac.bytes, at + 12 + mime);
            const std::size_t data = at + 12 + mime + 4 + description + 16;
            corpus.derive(flac, "picture-data-huge", [&](Bytes& b) { put_be(b, data, 0xFFFFFFFF, 4); return true; });
            corpus.derive(flac, "picture-data-over-block", [&](Bytes& b) { put_be(b, data, b_be32(b, data) + 1, 4); return true; });
        }
    }
    // An ID3v2 tag in front of the stream, as some taggers write it, with runaway sizes.
    for (auto [frame, tag] : {std::pair{0x7FFFFFFFu, 0u}, std::pair{0xFFFFFFFFu, 0u}, std::pair{16u, 0x0FFFFFFFu},
                              std::pair{16u, 1u}})
        corpus.derive(flac, fmt::format("id3-front-{:x}-{:x}", frame, tag), [&](Bytes& b) {
            Bytes front = id3_tag(frame, tag);
            b.insert(b.begin(), front.begin(), front.end());
            return true;
        });
}

void mp4_damage(Corpus& corpus, const Damaged& mp4) {
    auto atom_size = [&](std::string_view atom, std::uint64_t value, const char* what) {
        const std::size_t at = find(mp4.bytes, atom);
        if (at == std::string::npos || at < 4) return;
        corpus.derive(mp4, fmt::format("{}-{}", atom, what), [&](Bytes& b) { put_be(b, at - 4, value, 4); return true; });
    };
    for (std::string_view atom : {"moov", "trak", "mdia", "stbl", "stsd", "stsz", "stco", "mdat"}) {
        atom_size(atom, 0xFFFFFFFF, "size-huge");
        atom_size(atom, 1, "size-64bit");  // a 64-bit size follows, here whatever the bytes are
        atom_size(atom, 7, "size-tiny");
    }
    for (std::string_view entry : {"alac", "fLaC"}) {
        const std::size_t at = find(mp4.bytes, entry, find(mp4.bytes, "stsd"));
        if (at == std::string::npos) continue;
        // AudioSampleEntry (ISO/IEC 14496-12, 12.2.3): channel count at +20, sample size at +22,
        // rate as 16.16 fixed point at +28.
        corpus.derive(mp4, fmt::format("{}-channels-65535", entry), [&](Bytes& b) { put_be(b, at + 20, 65535, 2); return true; });
        corpus.derive(mp4, fmt::format("{}-bits-0", entry), [&](Bytes& b) { put_be(b, at + 22, 0, 2); return true; });
        corpus.derive(mp4, fmt::format("{}-rate-0", entry), [&](Bytes& b) { put_be(b, at + 28, 0, 4); return true; });
        corpus.derive(mp4, fmt::format("{}-rate-max", entry), [&](Bytes& b) { put_be(b, at + 28, 0xFFFFFFFF, 4); return true; });
    }
    const std::size_t stsz = find(mp4.bytes, "stsz");
    if (stsz != std::string::npos)
        corpus.derive(mp4, "stsz-count-huge", [&](Bytes& b) { put_be(b, stsz + 12, 0x7FFFFFFF, 4); return true; });
}

// --- the run ---------------------------------------------------------------------------------------

struct Fixtures {
    TempDir dir;
    std::vector<Damaged> sources;

    Fixtures() {
        const auto w = [&](const char* n) { return (dir / n).string(); };
        // Half a second: long enough for several FLAC frames and MP4 chunks, short enough that
        // hundreds of sanitized conversions finish in minutes.
        make_source(dir.path(), SourceRecipe("s16.wav").seconds(0.5).signal({"sine", "440", "sine", "660"}));
        make_source(dir.path(), SourceRecipe("s24.aiff").rate(48000).bits(24).channels(1).seconds(0.5).signal({"sine", "1000"}));
        tool("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", w("cover.jpg")});
        tool("flac", {"-s", "-f", "-o", w("tagged.flac"), w("s16.wav")});
        tool("metaflac", {"--set-tag=TITLE=Intro", "--set-tag=ARTIST=Someone", "--import-picture-from=" + w("cover.jpg"),
                          w("tagged.flac")});
        tool("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", w("s16.wav"), "-rf64", "always", "-c:a", "pcm_s24le", w("rf64.wav")});
        tool("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", w("s24.aiff"), "-metadata", "title=Song", "-write_id3v2", "1",
                        "-c:a", "pcm_s24be", w("id3.aiff")});
        tool("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", w("s16.wav"), "-c:a", "alac", w("alac.m4a")});
        tool("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", w("s16.wav"), "-c:a", "flac", "-strict", "-2", "-f", "mp4", w("flac.m4a")});
        for (const char* name : {"s16.wav", "rf64.wav", "s24.aiff", "id3.aiff", "tagged.flac", "alac.m4a", "flac.m4a"})
            sources.push_back({name, load(dir / name)});
    }
};

std::vector<Damaged> damaged_files(const Fixtures& fixtures) {
    Corpus corpus;
    std::mt19937_64 random(20240611);  // fixed, so a failure names the same file on every run
    for (const Damaged& source : fixtures.sources) {
        generic_damage(corpus, source, random);
        const std::string& n = source.name;
        if (n == "s16.wav") wav_damage(corpus, source);
        if (n == "rf64.wav") rf64_damage(corpus, source);
        if (n.ends_with(".aiff")) aiff_damage(corpus, source);
        if (n == "tagged.flac") flac_damage(corpus, source);
        if (n.ends_with(".m4a")) mp4_damage(corpus, source);
    }
    return corpus.files();
}

struct Outcome {
    std::string file;
    std::string target;
    ChildResult result;
    std::vector<std::string> problems;
};

// Converts `source` to `output` (a fresh folder's file) and lists what went wrong.
Outcome convert_one(const fs::path& source, const fs::path& output, const std::vector<std::string>& options) {
    std::vector<std::string> args{"--lang", "en"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(source.string());
    args.push_back(output.string());
    Outcome o{source.filename().string(), output.extension().string(), {}, {}};
    o.result = run_child(QUILLMERE_CONVERT_BINARY, args,
                         with_env({fmt::format("ASAN_OPTIONS=exitcode={}:detect_leaks=1", asan_exit_code),
                                   fmt::format("UBSAN_OPTIONS=exitcode={}:print_stacktrace=1:halt_on_error=1", ubsan_exit_code)}));
    const ChildResult& r = o.result;
    auto problem = [&](std::string text) { o.problems.push_back(std::move(text)); };
    if (r.signal) problem(fmt::format("ended by signal {}", r.signal));
    if (r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error:") != std::string::npos)
        problem("sanitizer report");
    if (r.exit_code != 0 && r.exit_code != 1) problem(fmt::format("exit code {}", r.exit_code));
    if (r.peak_rss_kib > max_peak_rss_kib) problem(fmt::format("peak memory {} KiB", r.peak_rss_kib));
    std::error_code ec;
    std::vector<std::string> left;
    if (fs::is_directory(output.parent_path(), ec))
        for (const auto& e : fs::directory_iterator(output.parent_path())) left.push_back(e.path().filename().string());
    for (const auto& name : left)
        if (name.ends_with(".part")) problem("partial file left: " + name);
    if (r.exit_code == 0) {
        if (std::count(left.begin(), left.end(), output.filename().string()) != 1) problem("converted, but no output");
    } else if (r.exit_code == 1) {
        if (r.err.find(source.filename().string()) == std::string::npos) problem("the message does not name the file: " + r.err);
        if (!left.empty()) problem("output left after a failure: " + left.front());
    }
    if (!o.problems.empty()) o.problems.push_back("stderr: " + r.err.substr(0, 2000));
    return o;
}

TEST(DamagedCorpus, EveryFileConvertsOrFailsCleanly) {
    Fixtures fixtures;
    const std::vector<Damaged> files = damaged_files(fixtures);
    ASSERT_GE(files.size(), 200u);
    TempDir work;
    for (const Damaged& f : files) {
        std::ofstream(work / f.name, std::ios::binary).write(reinterpret_cast<const char*>(f.bytes.data()),
                                                              static_cast<std::streamsize>(f.bytes.size()));
    }
    // Each damaged file to FLAC and to DSF, at the cheapest rates: the reading is what is
    // damaged, and both writers run to the end on whatever was read.
    struct Job {
        std::size_t file;
        std::string extension;
        std::vector<std::string> options;
    };
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        jobs.push_back({i, ".flac", {"--target", "2fs"}});
        jobs.push_back({i, ".dsf", {"--dsd", "64"}});
    }
    std::vector<Outcome> outcomes(jobs.size());
    std::atomic<std::size_t> next{0};
    auto runner = [&] {
        for (std::size_t j; (j = next.fetch_add(1)) < jobs.size();) {
            const Job& job = jobs[j];
            const fs::path folder = work / fmt::format("out-{}", j);
            outcomes[j] = convert_one(work / files[job.file].name, folder / ("result" + job.extension), job.options);
        }
    };
    // Two at a time: the machines this runs on have two cores or more.
    std::thread second(runner);
    runner();
    second.join();

    std::size_t converted = 0, failed = 0, crashed = 0, partial = 0;
    std::uint64_t peak_max = 0, peak_sum = 0;
    for (const Outcome& o : outcomes) {
        SCOPED_TRACE(o.file + " to " + o.target);
        for (const auto& p : o.problems) ADD_FAILURE() << p;
        if (o.result.signal || (o.result.exit_code != 0 && o.result.exit_code != 1)) ++crashed;
        for (const auto& p : o.problems) partial += p.starts_with("partial") || p.starts_with("output left");
        if (o.result.exit_code == 0) ++converted;
        if (o.result.exit_code == 1) ++failed;
        peak_max = std::max(peak_max, o.result.peak_rss_kib);
        peak_sum += o.result.peak_rss_kib;
    }
    // The figures of the run, for the record beside the verdicts above.
    std::cout << fmt::format("damaged files: {}, conversions: {}, converted: {}, failed cleanly: {}, crashed: {}, "
                             "partial outputs: {}, peak memory per conversion: mean {} MiB, max {} MiB\n",
                             files.size(), outcomes.size(), converted, failed, crashed, partial,
                             peak_sum / outcomes.size() / 1024, peak_max / 1024);
}

}  // namespace
}  // namespace quillmere::testing
