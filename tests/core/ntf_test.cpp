#include "core/ntf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

namespace quillmere {
namespace {

using Complex = std::complex<double>;

// |H(e^jw)| from the coefficient lists, the way the noise shapers see the filter.
double gain_at(const Ntf& ntf, double w) {
    const Complex z_inv = std::polar(1.0, -w);
    Complex num(0.0), den(0.0), power(1.0);
    for (std::size_t k = 0; k < ntf.numerator.size(); ++k) {
        num += ntf.numerator[k] * power;
        den += ntf.denominator[k] * power;
        power *= z_inv;
    }
    return std::abs(num) / std::abs(den);
}

// The impulse response of 1/q after 20 000 samples.
double denominator_impulse_tail(const Ntf& ntf) {
    const std::size_t n = ntf.denominator.size();
    std::vector<double> y(20000, 0.0);
    for (std::size_t i = 0; i < y.size(); ++i) {
        double v = i == 0 ? 1.0 : 0.0;
        for (std::size_t k = 1; k < n && k <= i; ++k) v -= ntf.denominator[k] * y[i - k];
        y[i] = v;
    }
    return y.back();
}

double largest_gain(const Ntf& ntf, int points) {
    double peak = 0.0;
    for (int m = 0; m <= points; ++m) peak = std::max(peak, gain_at(ntf, m * std::numbers::pi / points));
    return peak;
}

TEST(NtfDesign, OrderOneHasItsClosedForm) {
    // The peak of (1 - z^-1)/(1 - p z^-1) is at pi and equals 1 + tan(wc/2); for 1.5 the cutoff
    // is 2*atan(0.5), so the bilinear pole is exactly 1/3.
    const Ntf ntf = Ntf::design(1, 0.01, 1.5);
    ASSERT_EQ(ntf.zero_angles.size(), 1u);
    EXPECT_EQ(ntf.zero_angles[0], 0.0);
    ASSERT_EQ(ntf.numerator.size(), 2u);
    ASSERT_EQ(ntf.denominator.size(), 2u);
    EXPECT_NEAR(ntf.numerator[0], 1.0, 1e-12);
    EXPECT_NEAR(ntf.numerator[1], -1.0, 1e-12);
    EXPECT_NEAR(ntf.denominator[0], 1.0, 1e-12);
    EXPECT_NEAR(ntf.denominator[1], -1.0 / 3.0, 1e-12);
}

TEST(NtfDesign, OrderTwoZerosSitAtTheScaledGaussLegendreNodes) {
    const double band = 0.01;
    const Ntf ntf = Ntf::design(2, band, 1.5);
    const double angle = 2.0 * std::numbers::pi * band / std::sqrt(3.0);
    ASSERT_EQ(ntf.zero_angles.size(), 2u);
    EXPECT_NEAR(ntf.zero_angles[0], angle, 1e-12);
    EXPECT_NEAR(ntf.zero_angles[1], -angle, 1e-12);
    ASSERT_EQ(ntf.numerator.size(), 3u);
    EXPECT_NEAR(ntf.numerator[0], 1.0, 1e-12);
    EXPECT_NEAR(ntf.numerator[1], -2.0 * std::cos(angle), 1e-12);
    EXPECT_NEAR(ntf.numerator[2], 1.0, 1e-12);
}

TEST(NtfDesign, ZerosOnTheUnitCircleMakeTheNumeratorPalindromic) {
    // Conjugate pairs give z^2 - 2cos(w)z + 1; an odd order adds (z - 1), which flips the sign
    // of the mirror image and puts a zero at DC.
    for (std::uint64_t order = 1; order <= 8; ++order) {
        SCOPED_TRACE("order " + std::to_string(order));
        const Ntf ntf = Ntf::design(order, 20000.0 / 2822400.0, 1.5);
        ASSERT_EQ(ntf.numerator.size(), order + 1);
        ASSERT_EQ(ntf.denominator.size(), order + 1);
        EXPECT_EQ(ntf.denominator[0], 1.0);
        const double mirror_sign = order % 2 ? -1.0 : 1.0;
        for (std::size_t k = 0; k <= order; ++k)
            EXPECT_NEAR(ntf.numerator[k], mirror_sign * ntf.numerator[order - k], 1e-12) << "k " << k;
        if (order % 2) {
            double at_dc = 0.0;
            for (double c : ntf.numerator) at_dc += c;
            EXPECT_NEAR(at_dc, 0.0, 1e-12);
            EXPECT_NEAR(ntf.zero_angles[order / 2], 0.0, 1e-15);
        }
    }
}

TEST(NtfDesign, LargestGainOnTheUnitCircleIsTheLimit) {
    struct Case {
        const char* name;
        double band;
        double hinf;
    };
    const Case cases[] = {
        {"DSD64, 1.5", 20000.0 / 2822400.0, 1.5},
        {"DSD128, 1.45", 20000.0 / 5644800.0, 1.45},
        {"DSD512, 1.3", 20000.0 / 22579200.0, 1.3},
        {"PCM 705.6 kHz, 10", 24000.0 / 705600.0, 10.0},
    };
    for (const Case& c : cases) {
        for (std::uint64_t order = 1; order <= 8; ++order) {
            SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(order));
            const Ntf ntf = Ntf::design(order, c.band, c.hinf);
            // A grid 16 times finer than the design's own, so a peak between its points shows.
            EXPECT_NEAR(largest_gain(ntf, 32768), c.hinf, 1e-9);
            // A noise shaper needs the poles inside the unit circle: the impulse response of 1/q
            // must die away.
            EXPECT_LT(std::abs(denominator_impulse_tail(ntf)), 1e-12);
        }
    }
}

TEST(NtfDesign, RepeatsAreBitIdentical) {
    for (std::uint64_t order : {1u, 4u, 7u, 8u, 31u}) {
        SCOPED_TRACE("order " + std::to_string(order));
        const Ntf a = Ntf::design(order, 20000.0 / 5644800.0, 1.45);
        const Ntf b = Ntf::design(order, 20000.0 / 5644800.0, 1.45);
        ASSERT_EQ(a.numerator.size(), b.numerator.size());
        EXPECT_EQ(0, std::memcmp(a.numerator.data(), b.numerator.data(), a.numerator.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(a.denominator.data(), b.denominator.data(),
                                 a.denominator.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(a.zero_angles.data(), b.zero_angles.data(),
                                 a.zero_angles.size() * sizeof(double)));
    }
}

TEST(NtfDesignDeathTest, OrdersOutsideOneToThirtyOneStop) {
    for (std::uint64_t order : {0u, 32u}) {
        SCOPED_TRACE("order " + std::to_string(order));
        EXPECT_DEATH(Ntf::design(order, 0.01, 1.5), "assertion failed: \\(1\\.\\.=31\\)\\.contains\\(&order\\)");
    }
}

}  // namespace
}  // namespace quillmere
