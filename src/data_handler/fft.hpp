// Magnitude spectra below FFT_MAX_FREQ and windowed downsampling of sample blocks.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "data_handler/enums.hpp"

namespace ze_zidev_ivo::data_handler {

// Exclusive upper bound of the frequencies calculate_fft_data returns.
inline constexpr double FFT_MAX_FREQ = 80.0;

struct Spectrum {
    std::vector<double> frequencies;
    std::vector<double> magnitudes;
};

// Bins k with 0 < f_k < FFT_MAX_FREQ, in increasing k: f_k = k * step for k < N/2 and (k - N) * step
// above, step = 1 / ((1 / fs) * N); magnitude |X_k| / (fs * 0.5) of the unnormalised forward DFT.
Spectrum calculate_fft_data(std::span<const double> data, double fs);

// Unnormalised forward DFT of real samples, bins 0..N/2 (the others are their conjugates).
// Any length in O(N log N): lengths with a large prime factor go through Bluestein's algorithm.
std::vector<std::complex<double>> real_dft_half(std::span<const double> data);

enum class DownsamplingError {
    ZeroWindow,  // a window of no samples
    Unordered,   // Max, Min or Extremes met a NaN in a window of two or more samples
};

// One value per whole window (two for Extremes), in window order; a trailing partial window is
// dropped.
base::Result<std::vector<double>, DownsamplingError> apply_downsampling(
    std::span<const double> data, std::size_t window_size, DownsamplingOperations operation);

}  // namespace ze_zidev_ivo::data_handler
