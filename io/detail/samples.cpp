/*
 * Turns decoded FFmpeg frames into one growing vector of doubles per channel. Each frame's samples
 * are appended after the earlier ones. The first frame sets the number of channels, and every
 * later frame must have that same count. Planar and interleaved layouts are handled by choosing a
 * start pointer and a stride for each channel. Each format then gets its own scaling rule.
 */
#include "io/detail/samples.h"

#include <cstdint>

#include <fmt/format.h>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "common/error.h"

namespace quillmere {

namespace {

// Converts `count` samples of type T starting at `in`, `stride` apart, with `scale`.
template <typename T, typename Scale>
void convert(const std::uint8_t* in, std::size_t stride, std::size_t count, double* out, Scale scale) {
    // The stride counts samples, not bytes, so it is applied to the typed pointer.
    const T* samples = reinterpret_cast<const T*>(in);
    for (std::size_t i = 0; i < count; ++i) out[i] = scale(samples[i * stride]);
}

}  // namespace

void append_frame(const AVFrame& frame, std::vector<std::vector<double>>& channels) {
    auto format = static_cast<AVSampleFormat>(frame.format);
    auto count = static_cast<std::size_t>(frame.nb_samples);
    auto frame_channels = static_cast<std::size_t>(frame.ch_layout.nb_channels);
    // An empty list means no frame has been appended yet, so this frame's channel count is taken
    // as the count.
    if (channels.empty()) channels.resize(frame_channels);
    if (frame_channels != channels.size())
        throw Error(fmt::format("corrupt audio data: the channel count changes from {} to {} within the stream",
                                channels.size(), frame_channels));
    bool planar = av_sample_fmt_is_planar(format);
    auto bytes = static_cast<std::size_t>(av_get_bytes_per_sample(format));
    // In interleaved data the channels alternate. For stereo S16, channel 1 starts 2 bytes in and
    // takes every second int16.
    std::size_t stride = planar ? 1 : frame_channels;
    for (std::size_t c = 0; c < frame_channels; ++c) {
        const std::uint8_t* in = planar ? frame.extended_data[c] : frame.extended_data[0] + c * bytes;
        std::vector<double>& out = channels[c];
        // Earlier frames' samples stay in front, and this frame's samples fill the new tail.
        std::size_t start = out.size();
        out.resize(start + count);
        double* to = out.data() + start;
        // The planar variants map to their interleaved forms, so one case covers both. For
        // example, S16P is handled as S16.
        switch (av_get_packed_sample_fmt(format)) {
            case AV_SAMPLE_FMT_U8:
                // Unsigned 8-bit audio is centred on 128: 0 gives -1.0, 128 gives 0.0 and 255
                // gives 0.9921875.
                convert<std::uint8_t>(in, stride, count, to, [](std::uint8_t x) { return x / 128.0 - 1.0; });
                break;
            case AV_SAMPLE_FMT_S16:
                // -32768 gives exactly -1.0, and 32767 gives 0.999969482421875.
                convert<std::int16_t>(in, stride, count, to, [](std::int16_t x) { return x / 32768.0; });
                break;
            case AV_SAMPLE_FMT_S32:
                convert<std::int32_t>(in, stride, count, to, [](std::int32_t x) { return x / 2147483648.0; });
                break;
            case AV_SAMPLE_FMT_S64:
                convert<std::int64_t>(in, stride, count, to,
                                      [](std::int64_t x) { return static_cast<double>(x) / 9223372036854775808.0; });
                break;
            case AV_SAMPLE_FMT_FLT:
                convert<float>(in, stride, count, to, [](float x) { return static_cast<double>(x); });
                break;
            case AV_SAMPLE_FMT_DBL:
                convert<double>(in, stride, count, to, [](double x) { return x; });
                break;
            default:
                throw Error(fmt::format("unsupported sample format {}", av_get_sample_fmt_name(format)));
        }
    }
}

}  // namespace quillmere
