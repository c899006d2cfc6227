#include "core/reconstruct.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <numeric>

#include "common/check.h"

// Present only when FFTW's thread support is linked; weak so that the core also links without it.
#pragma weak fftw_make_planner_thread_safe

namespace quillmere {

namespace {

constexpr std::uint64_t max_phases = 64;
// The phasors of the synthesis advance by one complex multiply per bin and are recomputed exactly
// at every multiple of this many bins, so rounding cannot build up over millions of bins.
constexpr std::uint64_t phasor_reseed_bins = 256;
constexpr std::uint64_t min_padding_seconds = 2;

// --- FFTW plumbing -------------------------------------------------------------------------------

// FFTW's planner is not reentrant, and channels are planned on several threads at once. The
// library's own switch covers every caller in the process when its thread support is linked; our
// own lock covers the plans made here in any case.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

void make_planner_thread_safe() {
    static const bool done = [] {
        if (fftw_make_planner_thread_safe != nullptr) fftw_make_planner_thread_safe();
        return true;
    }();
    (void)done;
}

struct FftwFree {
    void operator()(fftw_complex* p) const { fftw_free(p); }
};
using ComplexBuffer = std::unique_ptr<fftw_complex[], FftwFree>;

ComplexBuffer alloc_complex(std::uint64_t count) {
    auto* p = fftw_alloc_complex(count);
    // Fatal by design: the memory budget decides beforehand what fits.
    check(p != nullptr, "out of memory for the transform buffers");
    return ComplexBuffer(p);
}

class Plan {
public:
    template <typename Make>
    Plan(Make make, std::string_view failure) {
        make_planner_thread_safe();
        std::lock_guard lock(planner_mutex());
        plan_ = make();
        check(plan_ != nullptr, failure);
    }
    ~Plan() {
        std::lock_guard lock(planner_mutex());
        fftw_destroy_plan(plan_);
    }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    void execute() const { fftw_execute(plan_); }

private:
    fftw_plan plan_;
};

// --- sizes ---------------------------------------------------------------------------------------

void check_params(const ReconstructParams& params) {
    check(params.down >= 1 && params.down <= params.up, "only upsampling is supported");
    check(params.padding % params.down == 0, "padding must be a multiple of down");
}

bool is_7_smooth(std::uint64_t u) {
    for (std::uint64_t p : {2, 3, 5, 7})
        while (u % p == 0) u /= p;
    return u == 1;
}

std::uint64_t largest_phase_count(std::uint64_t period) {
    for (std::uint64_t d = max_phases; d >= 2; --d)
        if (period % d == 0) return d;
    return 1;
}

// --- spectrum ------------------------------------------------------------------------------------

double weight(const FilterShape& shape, double v) {
    if (shape.kind == ShapeKind::Taper) {
        if (v <= shape.pass_edge) return 1.0;
        if (v >= shape.stop_edge) return 0.0;
        return (std::cos(std::numbers::pi * (v - shape.pass_edge) / (shape.stop_edge - shape.pass_edge)) + 1.0) * 0.5;
    }
    if (v < 1.0) return 1.0;
    return v == 1.0 ? 0.5 : 0.0;
}

// The weighted spectrum Y[0..bins−1], scaled by 1/N; the buffer holds at least Q+1 bins.
struct Spectrum {
    ComplexBuffer y;
    std::uint64_t bins = 1;
};

Spectrum shaped_spectrum(std::span<const double> input, const ReconstructParams& params, const ReconstructSizes& z) {
    const auto& shape = params.shape;
    const std::uint64_t n = z.n, q = z.q;
    std::uint64_t b_max = q;
    if (shape.kind == ShapeKind::Taper && params.up > params.down && shape.stop_edge > 1.0)
        b_max = std::min(n - 1, static_cast<std::uint64_t>(shape.stop_edge * static_cast<double>(q)));

    // The real input occupies the first N doubles; the transform runs in place, and the image band
    // above Q (when the shape reaches there) is built in the same buffer.
    const std::uint64_t slots = std::max(q + 1, b_max + 1);
    ComplexBuffer buffer = alloc_complex(slots);
    double* real = reinterpret_cast<double*>(buffer.get());
    Plan forward([&] { return fftw_plan_dft_r2c_1d(static_cast<int>(n), real, buffer.get(), FFTW_ESTIMATE); },
                 "forward FFT");
    std::memset(real, 0, sizeof(fftw_complex) * slots);
    std::copy(input.begin(), input.end(), real + params.padding);
    forward.execute();

    auto* x = buffer.get();
    const double nd = static_cast<double>(n);
    const double qd = static_cast<double>(q);
    auto set = [](fftw_complex& out, double w, double re, double im) {
        if (w == 0.0) {
            out[0] = out[1] = 0.0;
        } else {
            out[0] = w * re;
            out[1] = w * im;
        }
    };
    // The image band reads bins below Q, so it is written before those are weighted in place.
    for (std::uint64_t k = b_max; k > q; --k) {
        const double w = weight(shape, static_cast<double>(k) / qd) / nd;
        set(x[k], w, x[n - k][0], -x[n - k][1]);
    }
    for (std::uint64_t k = 0; k <= q; ++k) {
        const double w = weight(shape, static_cast<double>(k) / qd) / nd;
        set(x[k], w, x[k][0], x[k][1]);
    }
    if (params.up == params.down) x[q][1] = 0.0;

    Spectrum s{std::move(buffer), 1};
    for (std::uint64_t k = b_max; k >= 1; --k) {
        if (x[k][0] != 0.0 || x[k][1] != 0.0) {
            s.bins = k + 1;
            break;
        }
    }
    return s;
}

// --- synthesis -----------------------------------------------------------------------------------

void synthesise_same_rate(Spectrum& s, std::uint64_t len, const ReconstructParams& params, const ReconstructSizes& z,
                          SampleSink sink) {
    auto* y = s.y.get();
    for (std::uint64_t k = s.bins; k <= z.q; ++k) y[k][0] = y[k][1] = 0.0;
    double* real = reinterpret_cast<double*>(y);
    Plan inverse([&] { return fftw_plan_dft_c2r_1d(static_cast<int>(z.n), y, real, FFTW_ESTIMATE); }, "inverse FFT");
    inverse.execute();
    for (std::uint64_t i = 0; i < len; ++i) sink(i, real[params.padding + i]);
}

// e^(2πi·((l·x) mod U)/U), with the product formed exactly.
void exact_phasor(std::uint64_t l, std::uint64_t x, std::uint64_t period, double& re, double& im) {
    const auto m = static_cast<std::uint64_t>((static_cast<unsigned __int128>(l) * x) % period);
    const double angle = 2.0 * std::numbers::pi * (static_cast<double>(m) / static_cast<double>(period));
    re = std::cos(angle);
    im = std::sin(angle);
}

// Phasors c_x(l) for l in [first, first+count), from an exact seed at `first`.
struct PhasorRun {
    double re[phasor_reseed_bins];
    double im[phasor_reseed_bins];

    void fill(std::uint64_t first, std::uint64_t count, std::uint64_t x, std::uint64_t period, double step_re,
              double step_im) {
        double cr, ci;
        exact_phasor(first, x, period, cr, ci);
        for (std::uint64_t i = 0; i < count; ++i) {
            re[i] = cr;
            im[i] = ci;
            const double nr = cr * step_re - ci * step_im;
            ci = cr * step_im + ci * step_re;
            cr = nr;
        }
    }
};

// acc[l mod V] += Y[l]·c(l) over one run of bins that does not wrap around V.
inline void fold_run(const fftw_complex* y, const double* cre, const double* cim, fftw_complex* acc,
                     std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const double yr = y[i][0], yi = y[i][1];
        acc[i][0] += yr * cre[i] - yi * cim[i];
        acc[i][1] += yr * cim[i] + yi * cre[i];
    }
}

inline void fold_run_pair(const fftw_complex* y, const PhasorRun& cp, const PhasorRun& cq, std::uint64_t offset,
                          fftw_complex* acc_p, fftw_complex* acc_q, std::uint64_t count) {
    const double* pr = cp.re + offset;
    const double* pi = cp.im + offset;
    const double* qr = cq.re + offset;
    const double* qi = cq.im + offset;
    for (std::uint64_t i = 0; i < count; ++i) {
        const double yr = y[i][0], yi = y[i][1];
        acc_p[i][0] += yr * pr[i] - yi * pi[i];
        acc_p[i][1] += yr * pi[i] + yi * pr[i];
        acc_q[i][0] += yr * qr[i] - yi * qi[i];
        acc_q[i][1] += yr * qi[i] + yi * qr[i];
    }
}

class PhaseSynthesis {
public:
    PhaseSynthesis(const Spectrum& s, const ReconstructSizes& z)
        : y_(s.y.get()), bins_(s.bins), z_(z), acc_p_(alloc_complex(z.v)), acc_q_(alloc_complex(z.v)),
          inverse_([&] {
              return fftw_plan_dft_1d(static_cast<int>(z.v), acc_p_.get(), acc_p_.get(), FFTW_BACKWARD, FFTW_ESTIMATE);
          },
                   "inverse FFT") {}

    void run(SampleSink sink, CancelFlag cancel) {
        for (std::uint64_t p = 0; p < z_.d; p += 2) {
            if (cancel && cancel->load(std::memory_order_relaxed) != 0) return;
            const bool pair = p + 1 <= z_.d - 1;
            synthesise(p, pair);
            deliver(p, 0, sink);
            if (pair) deliver(p + 1, 1, sink);
        }
    }

private:
    // Leaves phase p in the real parts of acc_p and phase p+1 (when `pair`) in the imaginary parts.
    void synthesise(std::uint64_t p, bool pair) {
        const std::uint64_t v = z_.v, period = z_.u;
        auto* acc_p = acc_p_.get();
        auto* acc_q = acc_q_.get();
        std::memset(acc_p, 0, sizeof(fftw_complex) * v);
        std::memset(acc_q, 0, sizeof(fftw_complex) * v);

        // Only the positive frequencies are folded here; the mirrored conjugate half is added in
        // one pass below, which keeps this loop a pair of forward streams.
        double step_p_re, step_p_im, step_q_re = 0, step_q_im = 0;
        exact_phasor(1, p, period, step_p_re, step_p_im);
        if (pair) exact_phasor(1, p + 1, period, step_q_re, step_q_im);
        PhasorRun cp, cq;
        for (std::uint64_t first = 1; first < bins_;) {
            const std::uint64_t end = std::min(bins_, (first / phasor_reseed_bins + 1) * phasor_reseed_bins);
            const std::uint64_t count = end - first;
            cp.fill(first, count, p, period, step_p_re, step_p_im);
            if (pair) cq.fill(first, count, p + 1, period, step_q_re, step_q_im);
            std::uint64_t s = first % v;
            for (std::uint64_t done = 0; done < count;) {
                const std::uint64_t run = std::min(count - done, v - s);
                if (pair)
                    fold_run_pair(y_ + first + done, cp, cq, done, acc_p + s, acc_q + s, run);
                else
                    fold_run(y_ + first + done, cp.re + done, cp.im + done, acc_p + s, run);
                done += run;
                s = 0;
            }
            first = end;
        }

        // o[t] = P[t] + conj(P[−t]) + i·(Q[t] + conj(Q[−t])), indices mod V, written over P.
        for (std::uint64_t t = 0; t <= v - t; ++t) {
            const std::uint64_t m = t == 0 ? 0 : v - t;
            const double ar = acc_p[t][0] + acc_p[m][0], ai = acc_p[t][1] - acc_p[m][1];
            const double br = acc_q[t][0] + acc_q[m][0], bi = acc_q[t][1] - acc_q[m][1];
            acc_p[t][0] = ar - bi;
            acc_p[t][1] = ai + br;
            acc_p[m][0] = ar + bi;
            acc_p[m][1] = br - ai;
        }
        // Bin 0 enters once, not mirrored.
        acc_p[0][0] += y_[0][0];
        acc_p[0][1] += y_[0][1];
        if (pair) {
            acc_p[0][0] -= y_[0][1];
            acc_p[0][1] += y_[0][0];
        }
        inverse_.execute();
    }

    void deliver(std::uint64_t phase, int part, SampleSink sink) const {
        const auto* o = acc_p_.get();
        const std::uint64_t d = z_.d;
        std::uint64_t j = phase >= z_.z ? 0 : (z_.z - phase + d - 1) / d;
        for (; j < z_.v; ++j) {
            const std::uint64_t n = phase + d * j - z_.z;
            if (n >= z_.out_len) break;
            sink(n, o[j][part]);
        }
    }

    const fftw_complex* y_;
    std::uint64_t bins_;
    ReconstructSizes z_;
    ComplexBuffer acc_p_, acc_q_;
    Plan inverse_;
};

}  // namespace

ReconstructParams ReconstructParams::make(std::uint32_t source_rate, std::uint32_t target_rate, FilterShape shape) {
    check(source_rate != 0, "source rate must not be zero");
    check(target_rate >= source_rate, "only upsampling is supported");
    const std::uint64_t g = std::gcd(source_rate, target_rate);
    ReconstructParams params;
    params.shape = shape;
    params.up = target_rate / g;
    params.down = source_rate / g;
    const std::uint64_t min_padding = min_padding_seconds * source_rate;
    params.padding = params.down * ((min_padding + params.down - 1) / params.down);
    return params;
}

ReconstructSizes reconstruct_sizes(std::uint64_t len, const ReconstructParams& params) {
    check_params(params);
    ReconstructSizes z;
    std::uint64_t u = std::max<std::uint64_t>(1, (len + 2 * params.padding + params.down - 1) / params.down);
    while ((params.down * u) % 2 != 0 || !is_7_smooth(u)) ++u;
    z.n = params.down * u;
    z.q = z.n / 2;
    z.u = params.up * u;
    z.z = params.up * (params.padding / params.down);
    z.out_len = static_cast<std::uint64_t>(static_cast<unsigned __int128>(len) * params.up / params.down);
    z.d = params.up == params.down ? 1 : largest_phase_count(z.u);
    z.v = z.u / z.d;
    return z;
}

void reconstruct_stream(std::span<const double> input, const ReconstructParams& params, SampleSink sink,
                        CancelFlag cancel) {
    check_params(params);
    if (input.empty()) return;
    const auto z = reconstruct_sizes(input.size(), params);
    Spectrum spectrum = shaped_spectrum(input, params, z);
    if (params.up == params.down) {
        synthesise_same_rate(spectrum, input.size(), params, z, sink);
        return;
    }
    PhaseSynthesis(spectrum, z).run(sink, cancel);
}

std::vector<double> upsample_range(std::span<const double> input, const ReconstructParams& params,
                                   std::uint64_t start, std::uint64_t count) {
    const auto z = reconstruct_sizes(input.size(), params);
    check(count <= z.out_len && start <= z.out_len - count, "range outside the output");
    std::vector<double> out;
    auto store = [&](std::uint64_t n, double value) {
        const std::uint64_t at = n - start;  // wraps to a huge value below start
        if (at >= count) return;
        if (out.empty()) out.assign(count, 0.0);
        out[at] = value;
    };
    reconstruct_stream(input, params, sink_to(store));
    out.resize(count, 0.0);
    return out;
}

SampleSink peak_sink(double& peak) {
    return {&peak, [](void* context, std::uint64_t, double value) {
                auto& p = *static_cast<double*>(context);
                p = std::fmax(p, std::fabs(value));
            }};
}

std::uint64_t estimate_bytes(std::uint64_t len, const ReconstructParams& params) {
    const auto z = reconstruct_sizes(len, params);
    if (params.up == params.down) return 40 * z.u;
    return 32 * z.u / z.d + 8 * (z.n + z.out_len);
}

}  // namespace quillmere
