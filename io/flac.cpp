// Stream layout after RFC 9639: "fLaC", STREAMINFO, VORBIS_COMMENT, PICTURE blocks, frames.
#include "io/flac.h"

#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/check.h"
#include "common/error.h"
#include "common/files.h"
#include "common/posix.h"
#include "common/text.h"
#include "common/version.h"
#include "io/byte_order.h"
#include "io/flac_frames.h"

namespace quillmere {

namespace {

// libFLAC cannot be told every rate we write, so it encodes at this one and the rate is
// rewritten afterwards; samples, sample count and MD5 do not depend on the rate.
constexpr std::uint32_t kProvisionalRate = 96'000;
constexpr std::uint32_t kMaxLpcOrder = 10;
constexpr std::uint32_t kQlpCoeffPrecisionBits = 15;
// Tukey window with alpha 0.4, written without a decimal point so that libFLAC's number
// parsing reads it the same under every locale.
constexpr const char* kApodization = "tukey(4e-1)";
constexpr std::uint32_t kMaxResidualPartitionOrder = 6;
constexpr std::size_t kFramesPerProcessCall = std::size_t{1} << 20;  // libFLAC counts in 32 bits

constexpr std::size_t kStreamInfoBytes = 34;
constexpr std::size_t kBlockHeaderBytes = 4;
constexpr std::size_t kMetadataStart = 4;  // after "fLaC"
constexpr std::uint32_t kMaxBlockBytes = 0xFFFFFF;  // 24-bit length field
constexpr std::uint8_t kTypeStreamInfo = 0;
constexpr std::uint8_t kTypeVorbisComment = 4;
constexpr std::uint8_t kTypePicture = 6;
constexpr std::uint8_t kLastBlockFlag = 0x80;

// File offsets of STREAMINFO fields (block header at 4, its data from 8).
constexpr std::size_t kMinBlockSizeAt = 8;
constexpr std::size_t kMaxBlockSizeAt = 10;
constexpr std::size_t kMinFrameSizeAt = 12;
constexpr std::size_t kMaxFrameSizeAt = 15;
constexpr std::size_t kRateAt = 18;
constexpr std::size_t kTotalSamplesAt = 21;  // low four bits of this byte and the next four bytes
constexpr std::size_t kMd5At = 26;
constexpr std::size_t kStreamInfoEnd = kMetadataStart + kBlockHeaderBytes + kStreamInfoBytes;

using Channels = std::span<const UnsetPcm>;
using Bytes = std::vector<std::uint8_t>;

void put_be(Bytes& out, std::uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void patch_be(Bytes& out, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

// One encoder's output: what it writes before the first frame, and its frames, each one
// delivered by libFLAC in a single write call.
struct Encoded {
    Bytes head;
    Bytes frames;
    std::vector<std::size_t> frame_starts;
};

FLAC__StreamEncoderWriteStatus collect(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                       uint32_t samples, uint32_t, void* client) {
    auto& out = *static_cast<Encoded*>(client);
    if (samples == 0) {
        out.head.insert(out.head.end(), buffer, buffer + bytes);
    } else {
        out.frame_starts.push_back(out.frames.size());
        out.frames.insert(out.frames.end(), buffer, buffer + bytes);
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

struct EncoderDeleter {
    void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};

// Encodes frames [first, first + count) of every channel as a stream of its own.
Encoded encode_segment(Channels channels, std::uint32_t bits, std::size_t first, std::size_t count) {
    // Declared before the encoder so that it outlives it: deleting an encoder that failed
    // mid-stream finishes it, which may still call back into `out`.
    Encoded out;
    std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder(FLAC__stream_encoder_new());
    if (!encoder) throw Error("FLAC config: out of memory");
    FLAC__StreamEncoder* e = encoder.get();
    FLAC__stream_encoder_set_verify(e, false);
    FLAC__stream_encoder_set_channels(e, static_cast<uint32_t>(channels.size()));
    FLAC__stream_encoder_set_bits_per_sample(e, bits);
    FLAC__stream_encoder_set_sample_rate(e, kProvisionalRate);
    FLAC__stream_encoder_set_blocksize(e, kFlacBlockFrames);
    // Mid-side on and not loose: every frame tries independent, left-side, right-side and mid-side.
    FLAC__stream_encoder_set_do_mid_side_stereo(e, true);
    FLAC__stream_encoder_set_loose_mid_side_stereo(e, false);
    FLAC__stream_encoder_set_apodization(e, kApodization);
    FLAC__stream_encoder_set_max_lpc_order(e, kMaxLpcOrder);
    FLAC__stream_encoder_set_qlp_coeff_precision(e, kQlpCoeffPrecisionBits);
    FLAC__stream_encoder_set_do_qlp_coeff_prec_search(e, false);
    FLAC__stream_encoder_set_do_exhaustive_model_search(e, false);
    FLAC__stream_encoder_set_min_residual_partition_order(e, 0);
    FLAC__stream_encoder_set_max_residual_partition_order(e, kMaxResidualPartitionOrder);
    // libFLAC 1.4 always computes its own MD5, but of this segment only; the whole signal's
    // signature is computed once elsewhere and replaces it.
    FLAC__stream_encoder_set_total_samples_estimate(e, count);

    const auto status = FLAC__stream_encoder_init_stream(e, collect, nullptr, nullptr, nullptr, &out);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        std::string reason = FLAC__StreamEncoderInitStatusString[status];
        if (status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR)
            reason += std::string(" (") + FLAC__stream_encoder_get_resolved_state_string(e) + ")";
        throw Error(fmt::format("FLAC config: {}", reason));
    }
    // libFLAC refuses samples outside the range of `bits` here; its state names the reason and
    // must be read before finishing resets it.
    auto failed = [&] { throw Error(fmt::format("FLAC encoding failed: {}", FLAC__stream_encoder_get_resolved_state_string(e))); };
    std::vector<const FLAC__int32*> planes(channels.size());
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(count - done, kFramesPerProcessCall);
        for (std::size_t ch = 0; ch < channels.size(); ++ch) planes[ch] = channels[ch].data() + first + done;
        if (!FLAC__stream_encoder_process(e, planes.data(), static_cast<uint32_t>(n))) failed();
        done += n;
    }
    if (!FLAC__stream_encoder_finish(e)) failed();
    return out;
}

struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The MD5 of the signal as FLAC defines it: frame after frame, channel after channel, each
// sample little-endian in the fewest whole bytes that hold `bits`.
std::array<std::uint8_t, 16> signal_md5(Channels channels, std::uint32_t bits, std::size_t frames,
                                        const FramesAwait& await) {
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> ctx(EVP_MD_CTX_new());
    // The digest comes from the system's crypto library, whose configuration may leave MD5 out
    // (a FIPS provider, no default provider): this file cannot be written then, nothing more.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw Error("write_flac: MD5 unavailable");
    const std::size_t sample_bytes = (bits + 7) / 8;
    constexpr std::size_t kChunkFrames = 8192;
    Bytes chunk(kChunkFrames * channels.size() * sample_bytes);
    for (std::size_t done = 0; done < frames; done += kChunkFrames) {
        const std::size_t n = std::min(kChunkFrames, frames - done);
        if (await) await(done + n);
        std::uint8_t* out = chunk.data();
        for (std::size_t f = done; f < done + n; ++f)
            for (const auto& channel : channels) {
                const std::int32_t v = channel[f];
                for (std::size_t b = 0; b < sample_bytes; ++b) *out++ = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * b));
            }
        if (EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(out - chunk.data())) != 1)
            throw Error("write_flac: MD5 failed");
    }
    std::array<std::uint8_t, 16> digest{};
    unsigned length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size())
        throw Error("write_flac: MD5 failed");
    return digest;
}

void block_header(Bytes& out, std::uint8_t type, std::size_t length) {
    out.push_back(type);
    put_be(out, length, 3);
}

// Vorbis comment: little-endian lengths, vendor text, "{key}={value}" entries, no framing bit.
void comment_block(Bytes& out, const TagList& tags) {
    const std::string vendor = std::string("quillmere ") + quillmere_version;
    std::size_t length = 4 + vendor.size() + 4;
    for (const auto& [key, value] : tags.entries()) length += 4 + key.size() + 1 + value.size();
    if (length > kMaxBlockBytes) throw Error("FLAC write: tags exceed the 16 777 215 bytes of a metadata block");
    block_header(out, kTypeVorbisComment, length);
    append_le(out, vendor.size(), 4);
    out.insert(out.end(), vendor.begin(), vendor.end());
    append_le(out, tags.size(), 4);
    for (const auto& [key, value] : tags.entries()) {
        append_le(out, key.size() + 1 + value.size(), 4);
        out.insert(out.end(), key.begin(), key.end());
        out.push_back('=');
        out.insert(out.end(), value.begin(), value.end());
    }
}

std::size_t picture_block_length(const Picture& p) { return 8 * 4 + p.mime.size() + p.data.size(); }

void picture_block(Bytes& out, const Picture& p) {
    block_header(out, kTypePicture, picture_block_length(p));
    put_be(out, p.kind, 4);
    put_be(out, p.mime.size(), 4);
    out.insert(out.end(), p.mime.begin(), p.mime.end());
    put_be(out, 0, 4);  // no description
    put_be(out, p.width, 4);
    put_be(out, p.height, 4);
    put_be(out, 0, 4);  // colour depth
    put_be(out, 0, 4);  // number of colours
    put_be(out, p.data.size(), 4);
    out.insert(out.end(), p.data.begin(), p.data.end());
}

// The blocks after STREAMINFO: comments, then the pictures, the final block flagged last.
Bytes tag_blocks(const TagList& tags, std::span<const Picture> pictures) {
    Bytes out;
    comment_block(out, tags);
    std::size_t last = 0;
    for (const auto& p : pictures) {
        // A length that does not fit the 24-bit field would corrupt the stream; such a picture
        // is left out.
        if (picture_block_length(p) > kMaxBlockBytes) continue;
        last = out.size();
        picture_block(out, p);
    }
    out[last] |= kLastBlockFlag;
    return out;
}

// "fLaC" and STREAMINFO as the encoder wrote them, with our fields patched, then `tag_blocks`.
Bytes metadata(const Bytes& encoder_head, std::uint32_t rate, std::uint64_t total_samples,
               const std::array<std::uint8_t, 16>& md5, const Bytes& tag_blocks) {
    if (encoder_head.size() < kStreamInfoEnd || std::string_view(reinterpret_cast<const char*>(encoder_head.data()), 4) != "fLaC" ||
        (encoder_head[kMetadataStart] & 0x7F) != kTypeStreamInfo)
        throw Error("FLAC write: encoder wrote no stream header");
    Bytes out(encoder_head.begin(), encoder_head.begin() + kStreamInfoEnd);
    out[kMetadataStart] = kTypeStreamInfo;  // not the last block: comments follow
    out[kMinBlockSizeAt] = out[kMaxBlockSizeAt];
    out[kMinBlockSizeAt + 1] = out[kMaxBlockSizeAt + 1];
    out[kRateAt] = static_cast<std::uint8_t>(rate >> 12);
    out[kRateAt + 1] = static_cast<std::uint8_t>(rate >> 4);
    out[kRateAt + 2] = static_cast<std::uint8_t>((rate & 0xF) << 4 | (out[kRateAt + 2] & 0x0F));
    out[kTotalSamplesAt] = static_cast<std::uint8_t>((out[kTotalSamplesAt] & 0xF0) | (total_samples >> 32 & 0x0F));
    patch_be(out, kTotalSamplesAt + 1, total_samples, 4);
    std::copy(md5.begin(), md5.end(), out.begin() + kMd5At);
    out.insert(out.end(), tag_blocks.begin(), tag_blocks.end());
    return out;
}

// A segment's frames with headers rewritten, and their smallest and largest size.
struct Rewritten {
    Bytes frames;
    std::size_t min_frame = SIZE_MAX;
    std::size_t max_frame = 0;
};

Rewritten rewrite_segment(const Encoded& encoded, std::uint64_t first_frame_number, std::uint32_t rate) {
    Rewritten out;
    // Each header grows by at most the 2-byte rate and 2 bytes of frame number.
    out.frames.reserve(encoded.frames.size() + 4 * encoded.frame_starts.size());
    for (std::size_t i = 0; i < encoded.frame_starts.size(); ++i) {
        const std::size_t begin = encoded.frame_starts[i];
        const std::size_t end = i + 1 < encoded.frame_starts.size() ? encoded.frame_starts[i + 1] : encoded.frames.size();
        const std::size_t size = rewrite_flac_frame({encoded.frames.data() + begin, end - begin},
                                                    first_frame_number + i, rate, out.frames);
        out.min_frame = std::min(out.min_frame, size);
        out.max_frame = std::max(out.max_frame, size);
    }
    return out;
}

void write_whole_file(const std::filesystem::path& path, const Bytes& bytes) {
    auto fail = [&](int code) {
        fail_with_cause(fmt::format("cannot write {}", path_text(path)), std::error_code(code, std::generic_category()));
    };
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) fail(errno);
    if (const std::error_code ec = write_all(fd.get(), bytes.data(), bytes.size())) fail(ec.value());
    if (const std::error_code ec = fd.close()) fail(ec.value());
}

}  // namespace

std::vector<std::uint8_t> encode_flac(std::uint32_t rate, std::uint32_t bits, Channels channels, const TagList& tags,
                                      std::span<const Picture> pictures, std::uint64_t segment_blocks,
                                      const FramesAwait& await) {
    if (bits > kFlacMaxBits) throw Error("FLAC output supports at most 24 bit; use WAV for 32 bit");
    if (rate > kFlacMaxRate) throw Error("FLAC is limited to 655 350 Hz; use WAV for 705.6 / 768 kHz");
    check(segment_blocks > 0, "encode_flac: segments need at least one block");
    const std::size_t frames = channels.empty() ? 0 : channels.front().size();
    for (const auto& channel : channels) check(channel.size() >= frames, "write_flac: channel shorter than the first");

    const std::uint64_t blocks = (frames + kFlacBlockFrames - 1) / kFlacBlockFrames;
    const std::uint64_t segment_frames = std::min(segment_blocks, std::max<std::uint64_t>(blocks, 1)) * kFlacBlockFrames;
    const std::size_t segments = std::max<std::size_t>(1, (frames + segment_frames - 1) / segment_frames);
    const Bytes tags_and_pictures = tag_blocks(tags, pictures);  // fails early when tags do not fit
    std::vector<Rewritten> parts(segments);
    Bytes head;
    std::array<std::uint8_t, 16> md5{};
    // Every encoding task takes the next segment in order, so a writer that follows filling
    // channels waits only for the stretch the quantisers are at.
    std::atomic<std::size_t> next_segment{0};
    auto encode_in_order = [&] {
        for (std::size_t s = next_segment++; s < segments; s = next_segment++) {
            const std::size_t first = s * segment_frames;
            const std::size_t count = std::min<std::size_t>(segment_frames, frames - first);
            if (await) await(first + count);
            Encoded encoded = encode_segment(channels, bits, first, count);
            if (s == 0) head = std::move(encoded.head);
            parts[s] = rewrite_segment(encoded, first / kFlacBlockFrames, rate);
        }
    };
    const std::size_t encoders = std::min<std::size_t>(segments, tbb::this_task_arena::max_concurrency());
    tbb::parallel_invoke(
        [&] {
            md5 = signal_md5(channels, bits, frames, await);
        },
        [&] {
            tbb::parallel_for(std::size_t{0}, encoders, [&](std::size_t) { encode_in_order(); });
        });

    Bytes out = metadata(head, rate, frames, md5, tags_and_pictures);
    std::size_t min_frame = SIZE_MAX, max_frame = 0, frame_bytes = 0;
    for (const auto& part : parts) {
        min_frame = std::min(min_frame, part.min_frame);
        max_frame = std::max(max_frame, part.max_frame);
        frame_bytes += part.frames.size();
    }
    if (max_frame > 0) {
        patch_be(out, kMinFrameSizeAt, min_frame, 3);
        patch_be(out, kMaxFrameSizeAt, max_frame, 3);
    }
    out.reserve(out.size() + frame_bytes);
    for (auto& part : parts) {
        out.insert(out.end(), part.frames.begin(), part.frames.end());
        Bytes().swap(part.frames);
    }
    return out;
}

void write_flac(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t bits, Channels channels,
                const TagList& tags, std::span<const Picture> pictures) {
    write_whole_file(path, encode_flac(rate, bits, channels, tags, pictures));
}

void write_flac(OutputFile& file, std::uint32_t rate, std::uint32_t bits, Channels channels, const TagList& tags,
                std::span<const Picture> pictures, const FramesAwait& await) {
    file.write(encode_flac(rate, bits, channels, tags, pictures, kFlacSegmentBlocks, await));
}

}  // namespace quillmere
