#include "core/ntf.h"

#include <cmath>
#include <complex>
#include <numbers>

#include <fmt/format.h>

#include "common/check.h"

namespace quillmere {

namespace {

using Complex = std::complex<double>;

constexpr int newton_max_steps = 100;
constexpr double newton_tolerance = 1e-16;
constexpr int bisection_steps = 200;
constexpr double lowest_cutoff_rad = 1e-6;
constexpr double highest_cutoff_rad = 0.999 * std::numbers::pi;
// The gain is checked at m*pi/2048 for m = 0..2047 and at pi itself.
constexpr int grid_intervals = 2048;
// sin(pi) as a double evaluates it; written out so that the point at pi does not depend on the
// library's sine.
constexpr double sin_of_pi = 1.2246467991473532e-16;

// P_n(x) and P_(n-1)(x) by the three-term recurrence.
std::pair<double, double> legendre(std::uint64_t n, double x) {
    double previous = 1.0;  // P_0
    double current = x;     // P_1
    for (std::uint64_t k = 2; k <= n; ++k) {
        const double next = ((2.0 * k - 1.0) * x * current - (k - 1.0) * previous) / k;
        previous = current;
        current = next;
    }
    return {current, previous};
}

// Roots of P_n in falling order, by Newton's method from the usual asymptotic start values.
std::vector<double> legendre_roots(std::uint64_t n) {
    std::vector<double> roots(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        double x = std::cos(std::numbers::pi * (i + 0.75) / (n + 0.5));
        for (int step = 0; step < newton_max_steps; ++step) {
            const auto [p, p_before] = legendre(n, x);
            const double derivative = n * (x * p - p_before) / (x * x - 1.0);
            const double delta = p / derivative;
            x -= delta;
            if (std::abs(delta) < newton_tolerance) break;
        }
        roots[i] = x;
    }
    return roots;
}

// Butterworth poles of cutoff `cutoff_rad`, mapped to the z plane by the bilinear transform
// (prewarped, so the digital cutoff lands at `cutoff_rad`).
std::vector<Complex> butterworth_poles(std::uint64_t n, double cutoff_rad) {
    const double analog_cutoff = 2.0 * std::tan(cutoff_rad / 2.0);
    std::vector<Complex> poles(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        const double theta = (n + 1.0 + 2.0 * k) * std::numbers::pi / (2.0 * n);
        const Complex s = analog_cutoff * Complex(std::cos(theta), std::sin(theta));
        poles[k] = (2.0 + s) / (2.0 - s);
    }
    return poles;
}

double peak_gain(const std::vector<Complex>& unit_circle, const std::vector<Complex>& zeros,
                 const std::vector<Complex>& poles) {
    double peak = 0.0;
    for (const Complex& z : unit_circle) {
        Complex num(1.0, 0.0);
        for (const Complex& zero : zeros) num *= z - zero;
        Complex den(1.0, 0.0);
        for (const Complex& pole : poles) den *= z - pole;
        const double gain = std::abs(num) / std::abs(den);
        if (gain > peak) peak = gain;  // a NaN never wins
    }
    return peak;
}

// Real parts of the coefficients of prod (z - root), highest power first, multiplied out one
// root at a time in the given order.
std::vector<double> expand(const std::vector<Complex>& roots) {
    std::vector<Complex> poly{Complex(1.0, 0.0)};
    for (const Complex& root : roots) {
        std::vector<Complex> next(poly.size() + 1);
        next[0] = poly[0];
        for (std::size_t k = 1; k < poly.size(); ++k) next[k] = poly[k] - root * poly[k - 1];
        next[poly.size()] = -root * poly.back();
        poly = std::move(next);
    }
    std::vector<double> real(poly.size());
    for (std::size_t k = 0; k < poly.size(); ++k) real[k] = poly[k].real();
    return real;
}

}  // namespace

Ntf Ntf::design(std::uint64_t order, double band, double hinf) {
    check(order >= 1 && order <= 31, "assertion failed: (1..=31).contains(&order)");

    Ntf ntf;
    std::vector<Complex> zeros;
    for (double root : legendre_roots(order)) {
        const double angle = 2.0 * std::numbers::pi * band * root;
        ntf.zero_angles.push_back(angle);
        zeros.emplace_back(std::cos(angle), std::sin(angle));
    }

    std::vector<Complex> unit_circle;
    unit_circle.reserve(grid_intervals + 1);
    for (int m = 0; m < grid_intervals; ++m) {
        const double w = m * std::numbers::pi / grid_intervals;
        unit_circle.emplace_back(std::cos(w), std::sin(w));
    }
    unit_circle.emplace_back(-1.0, sin_of_pi);

    // Bisect on the cutoff: a higher cutoff pushes more noise out of the band but raises the
    // out-of-band gain. The last step's poles are kept whichever way it went; after 200 halvings
    // the two ends agree to the last bit.
    double lo = lowest_cutoff_rad;
    double hi = highest_cutoff_rad;
    std::vector<Complex> poles;
    for (int step = 0; step < bisection_steps; ++step) {
        const double mid = (lo + hi) / 2.0;
        poles = butterworth_poles(order, mid);
        if (peak_gain(unit_circle, zeros, poles) > hinf)
            hi = mid;
        else
            lo = mid;
    }

    ntf.numerator = expand(zeros);
    ntf.denominator = expand(poles);
    return ntf;
}

FeedbackTaps FeedbackTaps::from_ntf(const Ntf& ntf) {
    const std::size_t order = ntf.order();
    if (order < 1 || order > noise_shaper_max_order)
        contract_violation(fmt::format("modulator order {} outside 1..={}", order, noise_shaper_max_order));
    check(ntf.denominator.size() >= ntf.numerator.size(), "NTF denominator shorter than its numerator");
    FeedbackTaps taps;
    for (std::size_t k = 1; k <= order; ++k) {
        taps.c[k - 1] = ntf.numerator[k] - ntf.denominator[k];
        taps.a[k - 1] = ntf.denominator[k];
    }
    return taps;
}

}  // namespace quillmere
