/*
 * Derives filter coefficients from a sampling rate and band edges, and runs the resulting sections
 * over buffers. Each design takes the terms it shares with its sibling from a helper, then adds
 * its own gain and a zeroed state. The apply functions store the advanced state back after the
 * loop, so a signal split over several buffers continues without a break when they come in order.
 */
#include "data_handler/filter.hpp"

#include <cmath>
#include <numbers>

namespace ze_zidev_ivo::data_handler {

namespace {

constexpr double PI = std::numbers::pi;

// Coefficients shared by both fourth-order sections; the gain differs.
struct Fourth {
    double b, c, s0, d1, d2, d3, d4;
};

// b follows from the band's width, c from its centre. For fs = 250 and 49..51 Hz, b = tan(2 pi /
// 250) = 0.0251, c = 0.3091 and s0 = 1.0362. The signs of d1..d4 are already turned, so the step
// adds them.
Fourth fourth_order(double fs, double f1, double f2) {
    const double r = SIN_QUARTER_PI;
    const double b = std::tan((PI * (f2 - f1)) / fs);
    const double c = std::cos((PI * (f2 + f1)) / fs) / std::cos((PI * (f2 - f1)) / fs);
    const double s0 = ((b * b) + ((2.0 * b) * r)) + 1.0;
    Fourth k{};
    k.b = b;
    k.c = c;
    k.s0 = s0;
    k.d1 = ((4.0 * c) * (1.0 + b * r)) / s0;
    k.d2 = (2.0 * (((b * b) - (2.0 * (c * c))) - 1.0)) / s0;
    k.d3 = ((4.0 * c) * (1.0 - b * r)) / s0;
    k.d4 = -(((b * b) - ((2.0 * b) * r)) + 1.0) / s0;
    return k;
}

struct Second {
    double f2, s0, d1, d2;
};

// At f0 = fs / 4 the tangent is about 1, which gives s0 = 3.414, d1 near 0 and d2 = -0.1716.
Second second_order(double fs, double f0) {
    const double r = SIN_QUARTER_PI;
    const double f = std::tan((f0 * PI) / fs);
    const double s0 = ((f * f) + ((2.0 * f) * r)) + 1.0;
    Second k{};
    k.f2 = f * f;
    k.s0 = s0;
    k.d1 = (2.0 * (1.0 - f * f)) / s0;
    k.d2 = -(((f * f) - ((2.0 * f) * r)) + 1.0) / s0;
    return k;
}

}  // namespace

base::Result<BandPassFilter, BandOrderError> band_pass_design(double fs, double f1, double f2) {
    // Equal edges are refused too: b would be zero, and the gain with it.
    if (f1 >= f2) {
        return base::Err{BandOrderError{}};
    }
    const Fourth k = fourth_order(fs, f1, f2);
    return BandPassFilter{(k.b * k.b) / k.s0, k.d1, k.d2, k.d3, k.d4, 0.0, 0.0, 0.0, 0.0, 0.0};
}

base::Result<BandStopFilter, BandOrderError> band_stop_design(double fs, double f1, double f2) {
    if (f1 >= f2) {
        return base::Err{BandOrderError{}};
    }
    const Fourth k = fourth_order(fs, f1, f2);
    // The last two values come from expanding (1 - 2c/z + 1/z^2)^2, a double zero at the centre: c
    // = 0.3091 gives r = 1.236 and s = 2.382.
    return BandStopFilter{1.0 / k.s0, k.d1, k.d2, k.d3, k.d4, 0.0, 0.0, 0.0, 0.0, 0.0,
                          4.0 * k.c, (4.0 * (k.c * k.c)) + 2.0};
}

LowPassFilter low_pass_design(double fs, double fl) {
    const Second k = second_order(fs, fl);
    return LowPassFilter{k.f2 / k.s0, k.d1, k.d2, 0.0, 0.0, 0.0};
}

HighPassFilter high_pass_design(double fs, double fu) {
    const Second k = second_order(fs, fu);
    return HighPassFilter{1.0 / k.s0, k.d1, k.d2, 0.0, 0.0, 0.0};
}

// The loops run on a local copy so the state stays in registers.
std::span<double> band_pass_apply(BandPassFilter& f, std::span<double> data) {
    BandPassFilter s = f;
    for (double& x : data) {
        x = band_pass_step(s, x);
    }
    f = s;
    return data;
}

std::span<double> band_stop_apply(BandStopFilter& f, std::span<double> data) {
    BandStopFilter s = f;
    for (double& x : data) {
        x = band_stop_step(s, x);
    }
    f = s;
    return data;
}

std::vector<double> band_stop_apply_slice(BandStopFilter& f, std::span<const double> data) {
    std::vector<double> out(data.begin(), data.end());
    band_stop_apply(f, out);
    return out;
}

void band_stop_apply_cascade(BandStopFilter& first, BandStopFilter& second, std::span<double> data) {
    // Both copies are written back at the end, so first and second must be different objects;
    // otherwise only the second's state would remain.
    BandStopFilter p = first;
    BandStopFilter q = second;
    for (double& x : data) {
        x = band_stop_step(q, band_stop_step(p, x));
    }
    first = p;
    second = q;
}

}  // namespace ze_zidev_ivo::data_handler
