// Butterworth sections run in direct form II, one sample at a time, keeping their state between
// calls. The step expressions are written in the exact evaluation order that defines the result
// (the build uses -ffp-contract=off), so every architecture gives the same bits.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ze_zidev_ivo::data_handler {

// sin(pi/4) as the math library gives it: one ulp below the nearest double of sqrt(2)/2.
inline constexpr double SIN_QUARTER_PI = 0.7071067811865475;

// Fourth-order band-pass: gain, feedback coefficients, state (w1..w4 = v[n-1]..v[n-4]).
struct BandPassFilter {
    double a, d1, d2, d3, d4;
    double w0, w1, w2, w3, w4;
};

// Fourth-order band-stop: the band-pass fields, then the numerator coefficients r and s.
struct BandStopFilter {
    double a, d1, d2, d3, d4;
    double w0, w1, w2, w3, w4;
    double r, s;
};

// Second-order low-pass and high-pass: gain, feedback coefficients, state.
struct LowPassFilter {
    double a, d1, d2;
    double w0, w1, w2;
};

struct HighPassFilter {
    double a, d1, d2;
    double w0, w1, w2;
};

// A band whose lower edge is not below its upper one.
struct BandOrderError {
    static constexpr std::string_view MESSAGE =
        "ERROR: Lower half-power frequency is smaller than higher half-power frequency";
};

// Sections at rest for the band f1..f2 (Hz) at sampling rate fs. Only the band's order is checked
// (f1 >= f2 is refused); no other value is.
base::Result<BandPassFilter, BandOrderError> band_pass_design(double fs, double f1, double f2);
base::Result<BandStopFilter, BandOrderError> band_stop_design(double fs, double f1, double f2);
LowPassFilter low_pass_design(double fs, double fl);
HighPassFilter high_pass_design(double fs, double fu);

inline double band_pass_step(BandPassFilter& f, double x) {
    const double v = x + (((f.d1 * f.w1 + f.d2 * f.w2) + f.d3 * f.w3) + f.d4 * f.w4);
    const double y = f.a * (f.w4 + (v - (f.w2 + f.w2)));
    f.w4 = f.w3;
    f.w3 = f.w2;
    f.w2 = f.w1;
    f.w1 = v;
    f.w0 = v;
    return y;
}

inline double band_stop_step(BandStopFilter& f, double x) {
    const double v = x + (((f.d1 * f.w1 + f.d2 * f.w2) + f.d3 * f.w3) + f.d4 * f.w4);
    const double y = f.a * (f.w4 + (((v - f.r * f.w1) + f.s * f.w2) - f.r * f.w3));
    f.w4 = f.w3;
    f.w3 = f.w2;
    f.w2 = f.w1;
    f.w1 = v;
    f.w0 = v;
    return y;
}

inline double low_pass_step(LowPassFilter& f, double x) {
    f.w0 = x + (f.d1 * f.w1 + f.d2 * f.w2);
    const double y = f.a * (f.w2 + (2.0 * f.w1 + f.w0));
    f.w2 = f.w1;
    f.w1 = f.w0;
    return y;
}

inline double high_pass_step(HighPassFilter& f, double x) {
    f.w0 = x + (f.d1 * f.w1 + f.d2 * f.w2);
    const double y = f.a * (f.w2 + (f.w0 - 2.0 * f.w1));
    f.w2 = f.w1;
    f.w1 = f.w0;
    return y;
}

// Each value replaced by the step's output, in order; the section advances one step per value.
std::span<double> band_pass_apply(BandPassFilter& f, std::span<double> data);
std::span<double> band_stop_apply(BandStopFilter& f, std::span<double> data);
// The band-stop step over read-only input, outputs in a new vector.
std::vector<double> band_stop_apply_slice(BandStopFilter& f, std::span<const double> data);

// Two band-stops in series (first, then second) in one pass: the same bits as two passes, but the
// second section's recursion overlaps the first's, which is what bounds the speed.
void band_stop_apply_cascade(BandStopFilter& first, BandStopFilter& second, std::span<double> data);

}  // namespace ze_zidev_ivo::data_handler
