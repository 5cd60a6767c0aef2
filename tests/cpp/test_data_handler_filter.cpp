/*
 * Pins the filter designs and the sample-by-sample filters to values obtained in other ways:
 * decimal constants, the formulas evaluated again, and a separate long double recurrence. A design
 * call returns one struct holding both coefficients and delay line, and the step and apply calls
 * advance that delay line in place. The tests therefore design or copy a filter for each signal,
 * and take copies before the first sample when two runs have to start alike. Where two code paths
 * must agree, the results are compared bit for bit, so a change in the order of arithmetic can
 * fail them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "data_handler/filter.hpp"

namespace dh = ze_zidev_ivo::data_handler;

namespace {

// The fixed seed makes runs repeatable with one standard library. The standard leaves the
// algorithm of normal_distribution open, so other libraries may give other samples, and no
// expectation here may depend on particular noise values.
std::vector<double> noise(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> dist(0.0, 100.0);
    std::vector<double> v(n);
    for (double& x : v) {
        x = dist(gen);
    }
    return v;
}

// The tolerance scales with the reference: 2.38220738351 allows about 2.4e-11, which leaves room
// for the rounding of constants written with twelve digits. A reference of zero would demand exact
// equality.
void expect_rel(double value, double ref) {
    EXPECT_NEAR(value, ref, std::abs(ref) * 1e-11) << "reference " << ref;
}

// Direct form I of a(1 - 2z^-2 + z^-4) or a(1 - r z^-1 + s z^-2 - r z^-3 + z^-4) over
// 1 - d1 z^-1 - d2 z^-2 - d3 z^-3 - d4 z^-4, in long double: an independent reading of the section.
std::vector<double> direct_form_one(const double (&num)[5], const double (&d)[4], double a,
                                    const std::vector<double>& x) {
    std::vector<long double> y(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
        // Input terms are scaled by the gain and feedback terms are added, because the denominator
        // is written with minus signs. The bound k <= n treats samples before the start as zero,
        // so y[0] is a * num[0] * x[0].
        long double acc = 0;
        for (std::size_t k = 0; k < 5 && k <= n; ++k) {
            acc += static_cast<long double>(a) * num[k] * x[n - k];
        }
        // Starts at 1 because y[n] is the value being computed. d[k - 1] pairs d1 with the
        // previous output.
        for (std::size_t k = 1; k <= 4 && k <= n; ++k) {
            acc += static_cast<long double>(d[k - 1]) * y[n - k];
        }
        y[n] = acc;
    }
    // Narrowed to double once at the end, so the feedback above keeps the extended precision.
    return {y.begin(), y.end()};
}

// Gives the level of a whole signal, used to scale tolerances. An empty vector would divide zero
// by zero and return NaN.
double rms(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) {
        s += x * x;
    }
    return std::sqrt(s / static_cast<double>(v.size()));
}

}  // namespace

TEST(FilterDesign, ReferenceCoefficientsAt250Hz) {
    const dh::BandStopFilter s50 = dh::band_stop_design(250.0, 49.0, 51.0).value();
    expect_rel(s50.a, 0.965080986345);
    expect_rel(s50.d1, 1.21449347932);
    expect_rel(s50.d2, -2.29780334191);
    expect_rel(s50.d3, 1.17207162935);
    expect_rel(s50.d4, -0.931381682127);
    expect_rel(s50.r, 1.23645846433);
    expect_rel(s50.s, 2.38220738351);

    // The width and rate equal those of the 50 Hz case, so a and d4 repeat. The centre frequency
    // moves d1, d2, d3, r and s.
    const dh::BandStopFilter s60 = dh::band_stop_design(250.0, 59.0, 61.0).value();
    expect_rel(s60.a, 0.965080986345);
    expect_rel(s60.d1, 0.24677826113);
    expect_rel(s60.d2, -1.94417178469);
    expect_rel(s60.d3, 0.238158379222);
    expect_rel(s60.d4, -0.931381682127);
    expect_rel(s60.r, 0.251241422851);
    expect_rel(s60.s, 2.01578056314);

    const dh::BandPassFilter bp = dh::band_pass_design(250.0, 30.0, 32.0).value();
    expect_rel(bp.a, 0.000609854718717);
    expect_rel(bp.d1, 2.79646574785);
    expect_rel(bp.d2, -3.88459376463);
    expect_rel(bp.d3, 2.69878613703);
    expect_rel(bp.d4, -0.931381682127);

    // A fresh design starts with an empty delay line; the first-output checks further down rely on
    // that.
    for (double w : {s50.w0, s50.w1, s50.w2, s50.w3, s50.w4, bp.w0, bp.w1, bp.w2, bp.w3, bp.w4}) {
        EXPECT_EQ(w, 0.0);
    }
}

TEST(FilterDesign, ExactFormulaBits) {
    // The coefficients are fixed to the bit by their formulas; recompute them here in the same order.
    const double pi = 3.141592653589793;
    const double r = 0.7071067811865475;
    EXPECT_EQ(dh::SIN_QUARTER_PI, std::sin(pi / 4));
    // The band edges enter as their difference, 51 - 49 = 2, and their sum, 49 + 51 = 100. With
    // these numbers b is about 0.02514 and s0 about 1.03618, so 1 / s0 gives the 0.96508 pinned in
    // the previous test.
    const double b = std::tan((pi * 2.0) / 250.0);
    const double c = std::cos((pi * 100.0) / 250.0) / std::cos((pi * 2.0) / 250.0);
    const double s0 = b * b + 2 * b * r + 1;
    const dh::BandStopFilter s = dh::band_stop_design(250.0, 49.0, 51.0).value();
    EXPECT_EQ(s.a, 1 / s0);
    EXPECT_EQ(s.d1, 4 * c * (1 + b * r) / s0);
    EXPECT_EQ(s.d2, 2 * (b * b - 2 * c * c - 1) / s0);
    EXPECT_EQ(s.d3, 4 * c * (1 - b * r) / s0);
    EXPECT_EQ(s.d4, -(b * b - 2 * b * r + 1) / s0);
    EXPECT_EQ(s.r, 4 * c);
    EXPECT_EQ(s.s, 4 * c * c + 2);
    // The band-pass shares the denominator s0 with the band-stop of the same edges; its gain has b
    // * b in the numerator instead of 1.
    EXPECT_EQ(dh::band_pass_design(250.0, 49.0, 51.0).value().a, b * b / s0);

    const double f = std::tan((10.0 * pi) / 250.0);
    const double q0 = f * f + 2 * f * r + 1;
    const dh::LowPassFilter lp = dh::low_pass_design(250.0, 10.0);
    EXPECT_EQ(lp.a, f * f / q0);
    EXPECT_EQ(lp.d1, 2 * (1 - f * f) / q0);
    EXPECT_EQ(lp.d2, -(f * f - 2 * f * r + 1) / q0);
    // Low-pass and high-pass at one cutoff share their feedback coefficients and differ here in
    // the gain: f * f / q0 against 1 / q0.
    const dh::HighPassFilter hp = dh::high_pass_design(250.0, 10.0);
    EXPECT_EQ(hp.a, 1 / q0);
    EXPECT_EQ(hp.d1, lp.d1);
    EXPECT_EQ(hp.d2, lp.d2);
}

// The band's order is the one value the designs check: a reversed or empty band is refused, a NaN
// edge (which compares false) is not.
TEST(FilterDesign, BandOrderIsRefusedByBothBandDesigns) {
    struct Case {
        double f1, f2;
        bool ok;
    };
    const Case cases[] = {{30.0, 32.0, true}, {32.0, 30.0, false}, {30.0, 30.0, false},
                          {NAN, 30.0, true},  {30.0, NAN, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(dh::band_pass_design(250.0, c.f1, c.f2).ok(), c.ok) << c.f1 << " " << c.f2;
        EXPECT_EQ(dh::band_stop_design(250.0, c.f1, c.f2).ok(), c.ok) << c.f1 << " " << c.f2;
    }
    EXPECT_EQ(dh::BandOrderError::MESSAGE,
              "ERROR: Lower half-power frequency is smaller than higher half-power frequency");
}

// A rate of zero is not refused. The division gives an infinite angle, whose tangent is NaN, and
// that spreads through the coefficients into the filtered samples.
TEST(FilterDesign, ZeroRateGivesNonFiniteCoefficients) {
    const dh::BandPassFilter bp = dh::band_pass_design(0.0, 30.0, 32.0).value();
    // Passes as soon as one of the three coefficients is not finite.
    EXPECT_FALSE(std::isfinite(bp.a) && std::isfinite(bp.d1) && std::isfinite(bp.d2));
    const dh::LowPassFilter lp = dh::low_pass_design(0.0, 10.0);
    EXPECT_TRUE(std::isnan(lp.a));
    std::vector<double> x{1.0, 2.0};
    dh::BandStopFilter bs = dh::band_stop_design(0.0, 49.0, 51.0).value();
    dh::band_stop_apply(bs, x);
    EXPECT_TRUE(std::isnan(x[1]));
}

TEST(FilterSteps, FirstOutputAndStateLayout) {
    dh::BandPassFilter bp = dh::band_pass_design(250.0, 30.0, 32.0).value();
    // With no history, the output is the input times the gain.
    EXPECT_EQ(dh::band_pass_step(bp, 3.0), bp.a * 3.0);
    EXPECT_EQ(bp.w0, 3.0);
    EXPECT_EQ(bp.w1, 3.0);
    EXPECT_EQ(bp.w2, 0.0);
    // After a step w0 and w1 both hold the newest internal value and the earlier one has moved on,
    // so the 3.0 of the first step is now in w2.
    dh::band_pass_step(bp, -1.0);
    EXPECT_EQ(bp.w0, bp.w1);
    EXPECT_EQ(bp.w2, 3.0);

    dh::BandStopFilter bs = dh::band_stop_design(250.0, 49.0, 51.0).value();
    EXPECT_EQ(dh::band_stop_step(bs, 2.0), bs.a * 2.0);

    dh::LowPassFilter lp = dh::low_pass_design(250.0, 10.0);
    EXPECT_EQ(dh::low_pass_step(lp, 1.0), lp.a);
    EXPECT_EQ(lp.w0, 1.0);
    EXPECT_EQ(lp.w1, 1.0);
    EXPECT_EQ(lp.w2, 0.0);
    dh::HighPassFilter hp = dh::high_pass_design(250.0, 10.0);
    EXPECT_EQ(dh::high_pass_step(hp, 5.0), hp.a * 5.0);
}

TEST(FilterSteps, MatchIndependentDirectFormOne) {
    const std::vector<double> x = noise(2000, 1);
    {
        dh::BandPassFilter bp = dh::band_pass_design(250.0, 30.0, 32.0).value();
        const double num[5] = {1, 0, -2, 0, 1};
        const double d[4] = {bp.d1, bp.d2, bp.d3, bp.d4};
        const std::vector<double> ref = direct_form_one(num, d, bp.a, x);
        std::vector<double> y = x;
        dh::band_pass_apply(bp, y);
        for (std::size_t i = 0; i < y.size(); ++i) {
            // The bound follows the level of the whole output. A bound relative to each sample
            // would become too tight near zero crossings.
            ASSERT_NEAR(y[i], ref[i], 1e-9 * rms(ref)) << i;
        }
    }
    {
        dh::BandStopFilter bs = dh::band_stop_design(500.0, 49.0, 51.0).value();
        // The odd terms carry minus signs, as in the numerator with r and s given above
        // direct_form_one.
        const double num[5] = {1, -bs.r, bs.s, -bs.r, 1};
        const double d[4] = {bs.d1, bs.d2, bs.d3, bs.d4};
        const std::vector<double> ref = direct_form_one(num, d, bs.a, x);
        std::vector<double> y = x;
        dh::band_stop_apply(bs, y);
        for (std::size_t i = 0; i < y.size(); ++i) {
            ASSERT_NEAR(y[i], ref[i], 1e-9 * rms(ref)) << i;
        }
    }
}

TEST(FilterSteps, SplitCallsEqualOneCall) {
    const std::vector<double> x = noise(1001, 2);
    // Cuts 0 and 1001 make one of the two pieces empty. Cuts 1 and 2 split the signal before four
    // samples of history exist.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{500}, x.size()}) {
        dh::BandStopFilter whole = dh::band_stop_design(250.0, 59.0, 61.0).value();
        // Copied before the first sample, so both filters start from the same state.
        dh::BandStopFilter parts = whole;
        std::vector<double> a = x;
        dh::band_stop_apply(whole, a);
        std::vector<double> b = x;
        dh::band_stop_apply(parts, std::span(b).first(cut));
        dh::band_stop_apply(parts, std::span(b).subspan(cut));
        EXPECT_EQ(a, b) << "cut " << cut;
        EXPECT_EQ(whole.w4, parts.w4);
    }
}

TEST(FilterSteps, SliceAndCascadeGiveTheSameBits) {
    const std::vector<double> x = noise(777, 3);
    dh::BandStopFilter a50 = dh::band_stop_design(250.0, 49.0, 51.0).value();
    dh::BandStopFilter a60 = dh::band_stop_design(250.0, 59.0, 61.0).value();
    dh::BandStopFilter b50 = a50;
    dh::BandStopFilter b60 = a60;

    const std::vector<double> input = x;
    // The slice form returns a new vector and leaves its input alone, unlike the in-place calls.
    std::vector<double> two_pass = dh::band_stop_apply_slice(a50, input);
    EXPECT_EQ(input, x);
    dh::band_stop_apply(a60, two_pass);

    std::vector<double> fused = x;
    // One call runs both sections. The 50 Hz section has to come first as in the two passes:
    // swapping linear filters changes nothing on paper, but it changes the rounding.
    dh::band_stop_apply_cascade(b50, b60, fused);
    EXPECT_EQ(two_pass, fused);
    EXPECT_EQ(a50.w1, b50.w1);
    EXPECT_EQ(a60.w3, b60.w3);
}

TEST(FilterSteps, EmptyInputLeavesState) {
    dh::BandPassFilter bp = dh::band_pass_design(250.0, 30.0, 32.0).value();
    std::vector<double> x{1.0, -2.0};
    // Fills the delay line first, so an empty call that reset or shifted it would be noticed.
    dh::band_pass_apply(bp, x);
    const dh::BandPassFilter before = bp;
    std::vector<double> empty;
    EXPECT_TRUE(dh::band_pass_apply(bp, empty).empty());
    EXPECT_EQ(before.w1, bp.w1);
    EXPECT_EQ(before.w2, bp.w2);
    dh::BandStopFilter bs = dh::band_stop_design(250.0, 49.0, 51.0).value();
    EXPECT_TRUE(dh::band_stop_apply_slice(bs, {}).empty());
    EXPECT_EQ(bs.w0, 0.0);
}
