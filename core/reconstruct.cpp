#include "core/reconstruct.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <memory>
#include <new>
#include <numbers>
#include <numeric>
#include <type_traits>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "common/check.h"
#include "common/error.h"

namespace quillmere {

namespace {

constexpr std::uint64_t max_phases = 64;
// The phasors (twiddles) of the synthesis advance by one complex multiply per bin and are
// recomputed exactly at every multiple of this many bins, so rounding cannot build up over
// millions of bins.
constexpr std::uint64_t phasor_reseed_bins = 256;
constexpr std::uint64_t min_padding_seconds = 2;

// --- FFTW plumbing -------------------------------------------------------------------------------

// FFTW's planner is not reentrant, and channels are planned on several threads at once; its
// thread support makes every plan and destroy call in the process safe.
void make_planner_thread_safe() {
    static const bool done = [] {
        fftw_make_planner_thread_safe();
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
    // The memory budget decides beforehand what fits, but the system may still refuse (a limit on
    // the address space, memory taken meanwhile): that ends this conversion, not the process.
    if (p == nullptr) throw std::bad_alloc();
    return ComplexBuffer(p);
}

// One dimension of `length` contiguous elements; the 64-bit interface, since long tracks at high
// rates exceed the int lengths of FFTW's basic one.
fftw_iodim64 transform_length(std::uint64_t length) {
    return {static_cast<std::ptrdiff_t>(length), 1, 1};
}

// FFTW ends the process when its own allocations fail (twiddle tables of about 10 bytes per point
// while planning, buffers while executing), where a conversion must only fail. A plan is therefore
// made only after the system has granted one complex value (16 bytes) per point, through FFTW's
// own allocator, a library call no compiler removes as unused; what the conversion itself
// allocates (alloc_complex, the result) throws std::bad_alloc and is taken before planning.
void check_room_for_plan(std::uint64_t points) {
    alloc_complex(points);  // freed at once
}

class Plan {
public:
    template <typename Make>
    Plan(std::uint64_t points, Make make, std::string_view failure) {
        make_planner_thread_safe();
        check_room_for_plan(points);
        plan_ = make();
        // FFTW returns no plan when it cannot make one for these sizes, which is the environment
        // failing rather than a contract: an error of this conversion.
        if (plan_ == nullptr) throw Error(fmt::format("{}: no plan for this length", failure));
    }
    ~Plan() { fftw_destroy_plan(plan_); }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    void execute() const { fftw_execute(plan_); }
    // The in-place plan run on another buffer of the same length and alignment (fftw_alloc).
    void execute(fftw_complex* buffer) const { fftw_execute_dft(plan_, buffer, buffer); }

private:
    fftw_plan plan_;
};

// Two lanes of doubles: plain SSE2 or NEON registers, without any instruction-set switch.
using v2d = double __attribute__((vector_size(16)));
v2d load2(const double* p) {
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store2(double* p, v2d v) { std::memcpy(p, &v, sizeof v); }

// maxNum: a NaN on either side is ignored, without a library call per sample.
void keep_peak(double& peak, double value) {
    const double a = std::fabs(value);
    if (a > peak || std::isnan(peak)) peak = a;
}

// Running maxima of magnitudes in `Lanes` lanes side by side, which the compiler keeps in vector
// registers, so long stretches are searched at memory speed. A NaN never passes the comparison,
// so it is ignored, as keep_peak does.
template <std::size_t Lanes>
struct LanePeaks {
    double lane[Lanes] = {};

    void take(std::size_t j, double value) {
        const double a = std::fabs(value);
        lane[j] = a > lane[j] ? a : lane[j];
    }
    // The largest of the lanes and `peak`.
    double merged(double peak = 0.0) const {
        for (double v : lane) keep_peak(peak, v);
        return peak;
    }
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

// e^(2πi·((a·x) mod m)/m), with the product formed exactly in 128 bits.
void exact_phasor(std::uint64_t a, std::uint64_t x, std::uint64_t m, double& re, double& im) {
    const auto r = static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * x) % m);
    const double angle = 2.0 * std::numbers::pi * (static_cast<double>(r) / static_cast<double>(m));
    re = std::cos(angle);
    im = std::sin(angle);
}

// Turns the transform Z of the Q complex points z[m] = x[2m] + i·x[2m+1] into the spectrum
// X[0..Q] of the N = 2Q real points x, in place:
//   X[k] = E[k] + w^k·O[k],  E[k] = (Z[k] + conj(Z[Q−k]))/2,  O[k] = (Z[k] − conj(Z[Q−k]))/(2i),
// with w = e^(−2πi/N) and Z[Q] = Z[0]. Since E and O are conjugate-symmetric and w^(Q−k) =
// −conj(w^k), X[Q−k] = conj(E[k] − w^k·O[k]), so bins k and Q−k come from the same pair of
// inputs. The twiddles advance by one multiply per bin and are seeded exactly every 256 bins.
void untangle_real_spectrum(fftw_complex* x, std::uint64_t q, std::uint64_t n) {
    const double z0r = x[0][0], z0i = x[0][1];
    x[0][0] = z0r + z0i;
    x[0][1] = 0.0;
    x[q][0] = z0r - z0i;
    x[q][1] = 0.0;
    double step_re, step_im;
    exact_phasor(1, n - 1, n, step_re, step_im);  // e^(−2πi/N)
    double wr = 1.0, wi = 0.0;
    for (std::uint64_t k = 1; 2 * k <= q; ++k) {
        if (k % phasor_reseed_bins == 0) {
            exact_phasor(k, n - 1, n, wr, wi);
        } else {
            const double nr = wr * step_re - wi * step_im;
            wi = wr * step_im + wi * step_re;
            wr = nr;
        }
        const std::uint64_t m = q - k;
        const double ar = x[k][0], ai = x[k][1];  // Z[k]
        const double br = x[m][0], bi = -x[m][1];  // conj(Z[Q−k])
        const double er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
        const double or_ = 0.5 * (ai - bi), oi = -0.5 * (ar - br);  // (Z[k] − conj(Z[Q−k]))/(2i)
        const double tr = wr * or_ - wi * oi, ti = wr * oi + wi * or_;
        x[k][0] = er + tr;
        x[k][1] = ei + ti;
        if (m != k) {
            x[m][0] = er - tr;
            x[m][1] = -(ei - ti);
        }
    }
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
    // Read as Q complex values x[2m] + i·x[2m+1]: FFTW plans a complex transform of Q points in
    // milliseconds, its real transform of a few million points in about a tenth of a second.
    const auto dim = transform_length(q);
    Plan forward(q, [&] {
        return fftw_plan_guru64_dft(1, &dim, 0, nullptr, buffer.get(), buffer.get(), FFTW_FORWARD, FFTW_ESTIMATE);
    },
                 "forward FFT");
    std::memset(real, 0, sizeof(fftw_complex) * slots);
    std::copy(input.begin(), input.end(), real + params.padding);
    forward.execute();
    untangle_real_spectrum(buffer.get(), q, n);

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

template <typename SameRate>
void synthesise_same_rate(Spectrum& s, std::uint64_t len, const ReconstructParams& params, const ReconstructSizes& z,
                          SameRate same_rate) {
    auto* y = s.y.get();
    for (std::uint64_t k = s.bins; k <= z.q; ++k) y[k][0] = y[k][1] = 0.0;
    double* real = reinterpret_cast<double*>(y);
    const auto dim = transform_length(z.n);
    Plan inverse(z.n, [&] { return fftw_plan_guru64_dft_c2r(1, &dim, 0, nullptr, y, real, FFTW_ESTIMATE); },
                 "inverse FFT");
    inverse.execute();
    same_rate(real + params.padding, len);
}

// The output y[n] = Re Y[0] + 2·Σ Re(Y[l]·e^(2πi·l·(n+Z)/U)) is computed d phases at a time:
// phase p holds the period samples p + d·j, and because e^(2πi·l·(p+d·j)/U) splits into
// e^(2πi·l·p/U)·e^(2πi·(l mod V)·j/V), one phase is one inverse FFT of length V over the
// spectrum folded modulo V. Two phases share one complex FFT, p in the real part and p+1 in the
// imaginary part.
//
// With l = t + k·V the phase factor is e^(2πi·t·p/U)·ω^(k·p), ω = e^(2πi/d), so each folded bin
// t is a short sum over the wraps k with constant factors, turned by one twiddle per bin. The
// mirrored (negative) frequencies jV − t fold onto the same t, so bins t and V − t are finished
// together.
//
// Phases are synthesised in groups of neighbours (up to eight, one pair per buffer): the
// spectrum is read once per group rather than once per pair, every bin loaded serves all phases of
// the group, and the collected output receives whole runs of neighbouring samples per row.
//
// Groups of four pairs, two of them at once where threads are free, are the fastest. Their
// workspaces grow with the phase length V, though, so for long tracks groups get narrower and the
// workspaces never take more than phase_workspace_budget(V): the one pair's folded spectrum and
// result a plain synthesis needs, or 512 MiB where that is more.
constexpr std::uint64_t max_group_pairs = 4;
constexpr std::uint64_t max_group_phases = 2 * max_group_pairs;
constexpr std::uint64_t max_collecting_groups = 2;
static_assert(phase_bytes_per_sample == max_collecting_groups * max_group_pairs * sizeof(fftw_complex),
              "estimate_bytes counts the workspaces of the widest groups collected at once");

// The widest group whose workspaces, max_collecting_groups of them, fit the budget for phases of
// length v; one pair per group (2 · 16 bytes per phase sample) always fits.
std::uint64_t group_phases_for(std::uint64_t v) {
    const std::uint64_t budget = phase_workspace_budget(v);
    for (std::uint64_t pairs = max_group_pairs; pairs > 1; pairs /= 2)
        if (pairs * max_collecting_groups * sizeof(fftw_complex) * v <= budget) return 2 * pairs;
    return 2;
}

class PhaseSynthesis {
public:
    // The buffers of one group: phases p0 + 2g (real parts) and p0 + 2g + 1 (imaginary parts) in
    // pairs[g]. Each pair is folded into its buffer and transformed there in place.
    struct Workspace {
        std::array<ComplexBuffer, max_group_pairs> pairs;

        Workspace(std::uint64_t v, std::uint64_t count) {
            for (std::uint64_t h = 0; h < count; ++h) pairs[h] = alloc_complex(v);
        }
    };

    PhaseSynthesis(const Spectrum& s, const ReconstructSizes& z)
        : y_(s.y.get()), bins_(s.bins), z_(z), group_phases_(group_phases_for(z.v)), first_(z.v, group_phases_ / 2),
          inverse_(z.v, [&] {
              const auto dim = transform_length(z.v);
              auto* buffer = first_.pairs[0].get();
              return fftw_plan_guru64_dft(1, &dim, 0, nullptr, buffer, buffer, FFTW_BACKWARD, FFTW_ESTIMATE);
          },
                   "inverse FFT"),
          // Wraps reach up to the highest bin from below (k) and from above the mirror (j).
          wraps_((bins_ + z.v) / z.v + 1) {}

    const ReconstructSizes& sizes() const { return z_; }
    std::uint64_t groups() const { return (z_.d + group_phases_ - 1) / group_phases_; }
    // The first phase of group g.
    std::uint64_t first_phase(std::uint64_t g) const { return g * group_phases_; }
    // The workspace made with the synthesis; further ones serve groups synthesised alongside.
    Workspace& first_workspace() { return first_; }
    Workspace make_workspace() const { return Workspace(z_.v, group_phases_ / 2); }

    // Phases p0 = first_phase(g) up to p0 + phases_in(g) − 1 into w (see Workspace).
    std::uint64_t phases_in(std::uint64_t g) const { return std::min(group_phases_, z_.d - first_phase(g)); }

    void synthesise(std::uint64_t g, Workspace& w) const {
        switch (phases_in(g)) {
            case 1: return synthesise<1>(g, w);
            case 2: return synthesise<2>(g, w);
            case 3: return synthesise<3>(g, w);
            case 4: return synthesise<4>(g, w);
            case 5: return synthesise<5>(g, w);
            case 6: return synthesise<6>(g, w);
            case 7: return synthesise<7>(g, w);
            default: return synthesise<max_group_phases>(g, w);
        }
    }

    // Calls on_pair(p, pair, o) with phase p in the real parts of o[0..V−1] and, when `pair`,
    // phase p+1 in the imaginary parts, for p = 0, 2, 4, … in turn. `cancel` is looked at before
    // each pair.
    template <typename OnPair>
    void run(OnPair on_pair, StopView cancel) {
        auto cancelled = [cancel] { return cancel.stop_requested(); };
        for (std::uint64_t g = 0; g < groups(); ++g) {
            if (cancelled()) return;
            synthesise(g, first_);
            const std::uint64_t p0 = first_phase(g), count = phases_in(g);
            for (std::uint64_t r = 0; r < count; r += 2) {
                if (cancelled()) return;
                on_pair(p0 + r, r + 1 < count, static_cast<const fftw_complex*>(first_.pairs[r / 2].get()));
            }
        }
    }

private:
    static constexpr std::uint64_t block = phasor_reseed_bins;

    // Sums over the wraps of one block of folded bins for `Phases` phases, real and imaginary
    // parts apart so the loops vectorise.
    template <std::uint64_t Phases>
    struct Sums {
        double re[Phases][block], im[Phases][block];

        void clear(std::uint64_t count) {
            for (std::uint64_t r = 0; r < Phases; ++r) {
                std::fill_n(re[r], count, 0.0);
                std::fill_n(im[r], count, 0.0);
            }
        }

        // += Y[l0 + i]·w_r for i in [0, count), w_r = wr[r] + i·wi[r]
        void add(const fftw_complex* y, std::uint64_t count, const double* wr, const double* wi) {
            std::uint64_t i = 0;
            for (; i + 2 <= count; i += 2) {
                // This stream's next block, needed in the next round: bursts of one page from a
                // dozen streams leave the hardware prefetcher behind.
                if (i % 4 == 0) __builtin_prefetch(y + i + block);
                const v2d a = load2(y[i]), b = load2(y[i + 1]);
                accumulate<false>(i, v2d{a[0], b[0]}, v2d{a[1], b[1]}, wr, wi);
            }
            for (; i < count; ++i) accumulate<false>(i, y[i][0], y[i][1], wr, wi);
        }

        // += conj(Y[top − i]·w_r) for i in [first, count)
        void add_mirrored(const fftw_complex* top, std::uint64_t first, std::uint64_t count, const double* wr,
                          const double* wi) {
            auto at = [top](std::uint64_t i) { return top[-static_cast<std::ptrdiff_t>(i)]; };
            std::uint64_t i = first;
            for (; i + 2 <= count; i += 2) {
                if (i % 4 == 0) __builtin_prefetch(top - static_cast<std::ptrdiff_t>(i + block));
                const v2d a = load2(at(i)), b = load2(at(i + 1));
                accumulate<true>(i, v2d{a[0], b[0]}, v2d{a[1], b[1]}, wr, wi);
            }
            for (; i < count; ++i) accumulate<true>(i, at(i)[0], at(i)[1], wr, wi);
        }

    private:
        // Bins i (and i+1 for two lanes) += (yr + i·yi)·w_r, or its conjugate for mirrored bins.
        template <bool Conjugate, typename T>
        void accumulate(std::uint64_t i, T yr, T yi, const double* wr, const double* wi) {
            auto add = [i](double* to, T value) {
                if constexpr (std::is_same_v<T, double>)
                    to[i] += value;
                else
                    store2(to + i, load2(to + i) + value);
            };
            for (std::uint64_t r = 0; r < Phases; ++r) {
                const T im_r = yr * wi[r] + yi * wr[r];
                add(re[r], yr * wr[r] - yi * wi[r]);
                add(im[r], Conjugate ? -im_r : im_r);
            }
        }
    };

    template <std::uint64_t Phases>
    void synthesise(std::uint64_t g, Workspace& w) const {
        const std::uint64_t v = z_.v, period = z_.u, half = v / 2, p0 = first_phase(g);
        constexpr std::uint64_t pairs = (Phases + 1) / 2;
        // Factors ω^(k·p) of every wrap k for the phases p0 + r, and the steps of their twiddles.
        std::vector<double> factor_re(wraps_ * Phases), factor_im(wraps_ * Phases);
        for (std::uint64_t k = 0; k < wraps_; ++k)
            for (std::uint64_t r = 0; r < Phases; ++r)
                exact_phasor(k, p0 + r, z_.d, factor_re[k * Phases + r], factor_im[k * Phases + r]);
        double step_re[Phases], step_im[Phases];
        for (std::uint64_t r = 0; r < Phases; ++r) exact_phasor(1, p0 + r, period, step_re[r], step_im[r]);

        fftw_complex* out[pairs];
        for (std::uint64_t h = 0; h < pairs; ++h) out[h] = w.pairs[h].get();
        auto sums = std::make_unique<Sums<Phases>>();
        for (std::uint64_t t0 = 0; t0 <= half; t0 += block) {
            const std::uint64_t count = std::min(block, half + 1 - t0);
            sums->clear(count);
            // Bins l = t + k·V below the top (bin 0 included: it enters once, at t = 0).
            for (std::uint64_t k = 0;; ++k) {
                const std::uint64_t l0 = t0 + k * v;
                if (l0 >= bins_) break;
                sums->add(y_ + l0, std::min(count, bins_ - l0), &factor_re[k * Phases], &factor_im[k * Phases]);
            }
            // Mirrored bins l = j·V − t, which reach t as conj(Y[l])·ω^(−j·p).
            for (std::uint64_t j = 1;; ++j) {
                const std::uint64_t top = j * v - t0;  // the bin for t0; later t read lower bins
                if (top - (count - 1) >= bins_) break;
                const std::uint64_t first = top >= bins_ ? top - bins_ + 1 : 0;
                sums->add_mirrored(y_ + top, first, count, &factor_re[j * Phases], &factor_im[j * Phases]);
            }
            // Twiddles e^(2πi·t·(p0 + r)/U), seeded exactly at t0 and advanced by one complex
            // multiply per bin; the phases' chains are independent and run side by side.
            double tr[Phases], ti[Phases];
            for (std::uint64_t r = 0; r < Phases; ++r) exact_phasor(t0, p0 + r, period, tr[r], ti[r]);
            // o[t] = A_p + i·A_q and o[V − t] = conj(A_p) + i·conj(A_q), A = twiddle · sum, for
            // each pair (p, q) of the group; a single last phase leaves A_q = 0.
            for (std::uint64_t i = 0; i < count; ++i) {
                double ar[Phases], ai[Phases];
                for (std::uint64_t r = 0; r < Phases; ++r) {
                    ar[r] = tr[r] * sums->re[r][i] - ti[r] * sums->im[r][i];
                    ai[r] = tr[r] * sums->im[r][i] + ti[r] * sums->re[r][i];
                    const double nr = tr[r] * step_re[r] - ti[r] * step_im[r];
                    ti[r] = tr[r] * step_im[r] + ti[r] * step_re[r];
                    tr[r] = nr;
                }
                const std::uint64_t t = t0 + i;
                for (std::uint64_t h = 0; h < pairs; ++h) {
                    const double apr = ar[2 * h], api = ai[2 * h];
                    const double aqr = 2 * h + 1 < Phases ? ar[2 * h + 1] : 0.0;
                    const double aqi = 2 * h + 1 < Phases ? ai[2 * h + 1] : 0.0;
                    fftw_complex* o = out[h];
                    o[t][0] = apr - aqi;
                    o[t][1] = api + aqr;
                    if (t != 0 && t != v - t) {
                        o[v - t][0] = apr + aqi;
                        o[v - t][1] = aqr - api;
                    }
                }
            }
        }
        // The pairs' transforms are independent: a thread left without a group of its own (the
        // last group of a channel) takes some of them.
        tbb::parallel_for(std::uint64_t{0}, pairs, [&](std::uint64_t h) { inverse_.execute(out[h]); });
    }

    const fftw_complex* y_;
    std::uint64_t bins_;
    ReconstructSizes z_;
    std::uint64_t group_phases_;  // neighbouring phases per group, two per buffer
    Workspace first_;
    Plan inverse_;
    std::uint64_t wraps_;
};

// The rows of phase `phase` (part 0: real, 1: imaginary) that land inside the output, as one
// run: n = phase + d·j − Z in increasing order.
PhaseRun phase_run(std::uint64_t phase, int part, const fftw_complex* o, const ReconstructSizes& z) {
    const std::uint64_t j0 = phase >= z.z ? 0 : (z.z - phase + z.d - 1) / z.d;
    PhaseRun run;
    run.step = z.d;
    if (j0 >= z.v) return run;
    run.first = phase + z.d * j0 - z.z;
    if (run.first >= z.out_len) return run;
    run.count = std::min(z.v - j0, (z.out_len - run.first + z.d - 1) / z.d);
    run.values = &o[j0][part];
    run.stride = 2;
    return run;
}

// Hands phase `phase` to the sink, sample by sample.
void deliver_phase(std::uint64_t phase, int part, const fftw_complex* o, const ReconstructSizes& z, SampleSink sink) {
    const PhaseRun run = phase_run(phase, part, o, z);
    for (std::uint64_t i = 0; i < run.count; ++i) sink(run.first + i * run.step, run.values[i * run.stride]);
}

// Reconstruction with the same-rate result handed to `same_rate(values, len)`, and otherwise the
// phase synthesis to `synthesis`, which decides how its groups are run and collected.
template <typename SameRate, typename Synthesis>
void reconstruct(std::span<const double> input, const ReconstructParams& params, SameRate same_rate,
                 Synthesis synthesis) {
    check_params(params);
    if (input.empty()) return;
    const auto z = reconstruct_sizes(input.size(), params);
    Spectrum spectrum = shaped_spectrum(input, params, z);
    if (params.up == params.down) {
        synthesise_same_rate(spectrum, input.size(), params, z, same_rate);
        return;
    }
    PhaseSynthesis phases(spectrum, z);
    synthesis(phases);
}

// Stores the phases of group g, held in w, into out[0..count−1], which receives output indices
// start…: period index m = n + Z lands at m − lo for lo = start + Z. A row j holds the period
// samples p0 + d·j + r of the group's phases r, neighbours in the output, and each pair buffer
// holds two of them side by side, so a row is a few 16-byte copies into one stretch of memory.
//
// Returns the largest magnitude stored, by the rule of peak_of: the peak is taken on the way, from
// values already in registers, rather than by a pass of its own over the collected output.
double store_group(const PhaseSynthesis& synthesis, std::uint64_t g, const PhaseSynthesis::Workspace& w,
                   double* out, std::uint64_t start, std::uint64_t count) {
    const auto& z = synthesis.sizes();
    const std::uint64_t p0 = synthesis.first_phase(g), phases = synthesis.phases_in(g), pairs = (phases + 1) / 2;
    const std::uint64_t lo = start + z.z, hi = lo + count;
    const fftw_complex* o[max_group_pairs];
    for (std::uint64_t h = 0; h < pairs; ++h) o[h] = w.pairs[h].get();
    // Rows from the last one ending before lo up to the first one starting at or after hi.
    const std::uint64_t first = (lo - std::min(lo, p0 + phases - 1)) / z.d;
    const std::uint64_t last = hi <= p0 ? 0 : std::min(z.v, (hi - p0 - 1) / z.d + 1);
    // Rows are d samples apart, so most stores miss the cache; asking for the lines a few rows
    // ahead keeps several of those misses in flight.
    constexpr std::uint64_t rows_ahead = 16;
    // Running maxima of the magnitudes, one per lane of the whole pairs, in the pairs' own vector
    // type: on this hot path the comparisons then stay whole-register (as LanePeaks, NaN ignored).
    using v2i = std::int64_t __attribute__((vector_size(16)));
    const v2i magnitude_bits = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()};
    v2d lane_peak[max_group_pairs] = {};
    double peak = 0.0;
    for (std::uint64_t j = first; j < last; ++j) {
        const std::uint64_t m = p0 + z.d * j;  // period index of the group's first phase
        const std::uint64_t ahead = m + rows_ahead * z.d;
        if (ahead >= lo && ahead < hi) __builtin_prefetch(out + (ahead - lo), 1);
        if (m >= lo && m + phases <= hi) {
            double* to = out + (m - lo);
            for (std::uint64_t h = 0; h + 1 < pairs; ++h) {
                const v2d value = load2(o[h][j]);
                store2(to + 2 * h, value);
                const v2d a = reinterpret_cast<v2d>(reinterpret_cast<v2i>(value) & magnitude_bits);
                lane_peak[h] = a > lane_peak[h] ? a : lane_peak[h];
            }
            const std::uint64_t h = pairs - 1;
            std::memcpy(to + 2 * h, o[h][j], sizeof(double) * (phases - 2 * h));
            for (std::uint64_t r = 2 * h; r < phases; ++r) keep_peak(peak, o[h][j][r % 2]);
        } else {
            for (std::uint64_t r = 0; r < phases; ++r)
                if (m + r >= lo && m + r < hi) {
                    out[m + r - lo] = o[r / 2][j][r % 2];
                    keep_peak(peak, o[r / 2][j][r % 2]);
                }
        }
    }
    for (const v2d& lanes : lane_peak) {
        keep_peak(peak, lanes[0]);
        keep_peak(peak, lanes[1]);
    }
    return peak;
}

// Runs every group of `synthesis` through on_group(g, workspace), up to max_collecting_groups of
// them at once where the calling thread's arena has threads to spare, each slot with its own
// workspace, drawn from a shared counter: a slot that starts when the others have taken
// everything allocates nothing. Groups running side by side are taken half the groups apart, so
// collected output from them never shares cache lines. `cancel` is looked at before each group.
template <typename OnGroup>
void run_groups(PhaseSynthesis& synthesis, OnGroup on_group, StopView cancel) {
    const std::uint64_t groups = synthesis.groups(), half = (groups + 1) / 2;
    std::vector<std::uint64_t> order;
    for (std::uint64_t i = 0; i < half; ++i) {
        order.push_back(i);
        if (i + half < groups) order.push_back(i + half);
    }
    auto cancelled = [cancel] { return cancel.stop_requested(); };
    std::atomic<std::uint64_t> next{0};
    auto collect = [&](PhaseSynthesis::Workspace& w, std::uint64_t k) {
        for (; k < groups && !cancelled(); k = next.fetch_add(1)) {
            synthesis.synthesise(order[k], w);
            on_group(order[k], static_cast<const PhaseSynthesis::Workspace&>(w));
        }
    };
    const std::uint64_t slots = std::min(max_collecting_groups, groups);
    tbb::parallel_for(std::uint64_t{0}, slots, [&](std::uint64_t slot) {
        const std::uint64_t k = next.fetch_add(1);
        if (k >= groups) return;
        if (slot == 0) {
            collect(synthesis.first_workspace(), k);
        } else {
            PhaseSynthesis::Workspace w = synthesis.make_workspace();
            collect(w, k);
        }
    });
}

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
                        StopView cancel) {
    auto same_rate = [&](const double* values, std::uint64_t len) {
        for (std::uint64_t i = 0; i < len; ++i) sink(i, values[i]);
    };
    reconstruct(input, params, same_rate, [&](PhaseSynthesis& synthesis) {
        const auto& z = synthesis.sizes();
        auto deliver = [&](std::uint64_t p, bool pair, const fftw_complex* o) {
            deliver_phase(p, 0, o, z, sink);
            if (pair) deliver_phase(p + 1, 1, o, z, sink);
        };
        synthesis.run(deliver, cancel);
    });
}

void reconstruct_runs(std::span<const double> input, const ReconstructParams& params, const PhaseRunSink& sink,
                      StopView cancel) {
    auto same_rate = [&](const double* values, std::uint64_t len) {
        if (len > 0) sink({0, 1, len, values, 1});
    };
    reconstruct(input, params, same_rate, [&](PhaseSynthesis& synthesis) {
        const auto& z = synthesis.sizes();
        auto deliver = [&](std::uint64_t g, const PhaseSynthesis::Workspace& w) {
            const std::uint64_t p0 = synthesis.first_phase(g);
            for (std::uint64_t r = 0; r < synthesis.phases_in(g); ++r) {
                const PhaseRun run = phase_run(p0 + r, static_cast<int>(r % 2), w.pairs[r / 2].get(), z);
                if (run.count > 0) sink(run);
            }
        };
        run_groups(synthesis, deliver, cancel);
    });
}

UnsetSamples upsample_range(std::span<const double> input, const ReconstructParams& params, std::uint64_t start,
                            std::uint64_t count, double* peak) {
    const auto z = reconstruct_sizes(input.size(), params);
    check(count <= z.out_len && start <= z.out_len - count, "range outside the output");
    // The result is the largest allocation, so it is taken first: when the system refuses memory,
    // it fails here, before any plan is made (see check_room_for_plan).
    UnsetSamples out(count);
    double found = 0.0;
    auto same_rate = [&](const double* values, std::uint64_t) {
        std::copy(values + start, values + start + count, out.begin());
        if (peak) found = peak_of(out);
    };
    reconstruct(input, params, same_rate, [&](PhaseSynthesis& synthesis) {
        if (count == 0) return;
        // Every sample of the range is stored by exactly one group.
        std::mutex merging;
        auto store = [&](std::uint64_t g, const PhaseSynthesis::Workspace& w) {
            const double group_peak = store_group(synthesis, g, w, out.data(), start, count);
            const std::lock_guard lock(merging);
            keep_peak(found, group_peak);
        };
        run_groups(synthesis, store, {});
    });
    if (peak) *peak = found;
    return out;
}

SampleSink peak_sink(double& peak) {
    return {&peak, [](void* context, std::uint64_t, double value) { keep_peak(*static_cast<double*>(context), value); }};
}

double peak_of(std::span<const double> samples) {
    constexpr std::size_t lanes = 8;
    LanePeaks<lanes> peaks;
    std::size_t i = 0;
    for (; i + lanes <= samples.size(); i += lanes)
        for (std::size_t j = 0; j < lanes; ++j) peaks.take(j, samples[i + j]);
    double peak = peaks.merged();
    for (; i < samples.size(); ++i) keep_peak(peak, samples[i]);
    return peak;
}

namespace {

// copy_run for a stride known when compiled (1, or 2 for one part of complex values), so the
// loads vectorise.
template <std::size_t Stride>
double copy_with_peak(const double* from, std::size_t stride, std::uint64_t n, double* to) {
    const std::size_t step = Stride ? Stride : stride;
    constexpr std::uint64_t lanes = 4;
    LanePeaks<lanes> peaks;
    std::uint64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        for (std::uint64_t j = 0; j < lanes; ++j) {
            to[i + j] = from[(i + j) * step];
            peaks.take(j, to[i + j]);
        }
    }
    double peak = peaks.merged();
    for (; i < n; ++i) {
        to[i] = from[i * step];
        keep_peak(peak, to[i]);
    }
    return peak;
}

}  // namespace

double copy_run(const PhaseRun& run, std::uint64_t first, std::uint64_t n, double* to) {
    const double* from = run.values + first * run.stride;
    switch (run.stride) {
    case 1: return copy_with_peak<1>(from, 1, n, to);
    case 2: return copy_with_peak<2>(from, 2, n, to);
    default: return copy_with_peak<0>(from, run.stride, n, to);
    }
}

std::uint64_t phase_workspace_budget(std::uint64_t v) {
    return std::min(phase_bytes_per_sample * v, std::max(phase_workspace_floor_bytes, min_phase_bytes_per_sample * v));
}

std::uint64_t estimate_bytes(std::uint64_t len, const ReconstructParams& params) {
    const auto z = reconstruct_sizes(len, params);
    if (params.up == params.down) return same_rate_bytes_per_period_sample * z.u;
    return phase_workspace_budget(z.v) + bytes_per_double * (z.n + z.out_len);
}

}  // namespace quillmere
