// Internals of core/quantize.h that its tests hold to the plain loop: the dither generator and
// the choice of the loop's implementation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/quantize.h"

namespace quillmere::detail {

// xoshiro256++ seeded through SplitMix64, as the reference generator of Blackman and Vigna.
class Xoshiro256pp {
public:
    explicit Xoshiro256pp(std::uint64_t seed) {
        seed_from(seed);
        if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) seed_from(0);
    }

    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Uniform in [0, 1) from the top 53 bits.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    void seed_from(std::uint64_t seed) {
        for (std::uint64_t i = 1; i <= 4; ++i) {
            std::uint64_t z = seed + i * 0x9E3779B97F4A7C15ULL;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            s_[i - 1] = z ^ (z >> 31);
        }
    }

    std::array<std::uint64_t, 4> s_{};
};

// The fed-back error is limited to +-2 LSB so that a clipped stretch cannot wind the loop up.
constexpr double quantize_feedback_limit_lsb = 2.0;

// The implementations of the quantiser's loop this build carries; all give the same samples.
// Portable rounds by truncation, which plain x86-64 does through a conversion to integer and
// back; Avx2 rounds to nearest with the processor's own instruction and mends ties apart, which
// shortens the sample-to-sample chain. quantize() uses the last one the processor runs.
enum class QuantizeKernel { Portable, Avx2 };
std::vector<QuantizeKernel> quantize_kernels();
// quantize() run by `kernel`. A non-empty `feedback` (one slot per sample) receives the
// noise-shaping feedback s of every sample, so that tests can compare it bit for bit, where the
// rounded samples would show a difference in its last bits only by rare chance.
Quantized quantize(std::span<const double> samples, std::uint32_t bits, bool dither, const Ntf* ntf,
                   std::uint64_t seed, double gain, QuantizeKernel kernel, std::span<double> feedback = {});
// The same into `out`, telling `progress` (when not null) how far it is, as quantize_into does.
std::uint64_t quantize_into(std::span<const double> samples, std::span<std::int32_t> out, std::uint32_t bits,
                            bool dither, const Ntf* ntf, std::uint64_t seed, double gain, QuantizeKernel kernel,
                            std::span<double> feedback, const QuantizeProgress* progress);

}  // namespace quillmere::detail
