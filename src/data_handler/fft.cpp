#include "data_handler/fft.hpp"

#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace ze_zidev_ivo::data_handler {

namespace {

using Complex = std::complex<double>;

// Above this largest prime factor the mixed-radix transform's generic butterfly (O(N * p)) loses
// to Bluestein's three power-of-two transforms.
constexpr std::size_t BLUESTEIN_MIN_PRIME = 50;

std::size_t largest_prime_factor(std::size_t n) {
    std::size_t largest = 1;
    for (std::size_t p = 2; p * p <= n; ++p) {
        while (n % p == 0) {
            largest = p;
            n /= p;
        }
    }
    return n > 1 ? std::max(largest, n) : largest;
}

// e^(-2 pi i q / order) for q < count, from two tables of about sqrt(count) trig values each: every
// root is one product of two exactly computed ones, accurate to a few ulps.
class UnitRoots {
public:
    UnitRoots(std::size_t order, std::size_t count) : order_(order) {
        while ((std::size_t{1} << (2 * shift_)) < count) {
            ++shift_;
        }
        mask_ = (std::size_t{1} << shift_) - 1;
        fine_.resize(mask_ + 1);
        coarse_.resize((count >> shift_) + 1);
        for (std::size_t j = 0; j < fine_.size(); ++j) {
            fine_[j] = root(j);
        }
        for (std::size_t j = 0; j < coarse_.size(); ++j) {
            coarse_[j] = root(j << shift_);
        }
    }

    Complex operator()(std::size_t q) const { return coarse_[q >> shift_] * fine_[q & mask_]; }

private:
    Complex root(std::size_t q) const {
        const double angle = (-2.0 * std::numbers::pi * static_cast<double>(q)) /
                             static_cast<double>(order_);
        return {std::cos(angle), std::sin(angle)};
    }

    std::size_t order_;
    unsigned shift_ = 0;
    std::size_t mask_ = 0;
    std::vector<Complex> fine_;
    std::vector<Complex> coarse_;
};

// Forward transform of a power-of-two length by radix-4 Stockham passes (a last radix-2 pass for
// odd powers): every pass streams through both buffers in order, so large lengths stay as fast as
// memory allows, where the recursive mixed-radix transform jumps across the whole array.
// `data` holds the input and receives the output; `work` is n values of scratch.
void power_of_two_dft(Complex* data, Complex* work, std::size_t n) {
    if (n <= 1) {
        return;
    }
    const UnitRoots roots(n, n);
    // Pass with length `len` and stride `stride`: len / 4 twiddle groups of `stride` butterflies.
    Complex* x = data;
    Complex* y = work;
    std::size_t len = n;
    std::size_t stride = 1;
    while (len >= 4) {
        const std::size_t m = len / 4;
        const std::size_t step = n / len;  // twiddle index step: e^(-2 pi i p / len) = root(p * step)
        for (std::size_t p = 0; p < m; ++p) {
            const Complex w1 = roots(p * step);
            const Complex w2 = roots(2 * p * step);
            const Complex w3 = roots(3 * p * step);
            const Complex* xa = x + stride * p;
            const Complex* xb = xa + stride * m;
            const Complex* xc = xb + stride * m;
            const Complex* xd = xc + stride * m;
            Complex* yo = y + stride * 4 * p;
            for (std::size_t q = 0; q < stride; ++q) {
                const double ar = xa[q].real(), ai = xa[q].imag();
                const double br = xb[q].real(), bi = xb[q].imag();
                const double cr = xc[q].real(), ci = xc[q].imag();
                const double dr = xd[q].real(), di = xd[q].imag();
                const double apc_r = ar + cr, apc_i = ai + ci;
                const double amc_r = ar - cr, amc_i = ai - ci;
                const double bpd_r = br + dr, bpd_i = bi + di;
                // -i (b - d)
                const double jbmd_r = bi - di, jbmd_i = dr - br;
                const double s0r = apc_r + bpd_r, s0i = apc_i + bpd_i;
                const double s1r = amc_r + jbmd_r, s1i = amc_i + jbmd_i;
                const double s2r = apc_r - bpd_r, s2i = apc_i - bpd_i;
                const double s3r = amc_r - jbmd_r, s3i = amc_i - jbmd_i;
                yo[q] = Complex(s0r, s0i);
                yo[q + stride] = Complex(s1r * w1.real() - s1i * w1.imag(), s1r * w1.imag() + s1i * w1.real());
                yo[q + 2 * stride] =
                    Complex(s2r * w2.real() - s2i * w2.imag(), s2r * w2.imag() + s2i * w2.real());
                yo[q + 3 * stride] =
                    Complex(s3r * w3.real() - s3i * w3.imag(), s3r * w3.imag() + s3i * w3.real());
            }
        }
        std::swap(x, y);
        len = m;
        stride *= 4;
    }
    if (len == 2) {
        const std::size_t half = n / 2;
        for (std::size_t q = 0; q < half; ++q) {
            const Complex a = x[q];
            const Complex b = x[q + half];
            y[q] = Complex(a.real() + b.real(), a.imag() + b.imag());
            y[q + half] = Complex(a.real() - b.real(), a.imag() - b.imag());
        }
        std::swap(x, y);
    }
    if (x != data) {
        std::copy(x, x + n, data);
    }
}

// From this length on, the recursive mixed-radix transform runs out of cache; the four-step split
// keeps every sub-transform small.
constexpr std::size_t FOUR_STEP_MIN = 16384;

// The divisor of n nearest below sqrt(n), or 1.
std::size_t balanced_divisor(std::size_t n) {
    auto d = static_cast<std::size_t>(std::sqrt(static_cast<double>(n)));
    while (d > 1 && n % d != 0) {
        --d;
    }
    return d;
}

// Columns and rows are moved in groups that fill whole cache lines.
constexpr std::size_t FOUR_STEP_GROUP = 8;

// Unnormalised forward DFT of n = n1 * n2 values as n2 transforms of length n1 over the columns,
// a twiddle, and n1 transforms of length n2: X[k1 + n1 k2] = sum_j2 w_n^(j2 k1) w_n2^(j2 k2)
// sum_j1 x[n2 j1 + j2] w_n1^(j1 k1). `scratch` holds n values; n1 and n2 are multiples of the group.
void four_step_dft(Eigen::FFT<double>& fft, const Complex* in, Complex* out, Complex* scratch,
                   std::size_t n1, std::size_t n2) {
    constexpr std::size_t G = FOUR_STEP_GROUP;
    const std::size_t n = n1 * n2;
    const UnitRoots roots(n, n);
    const std::size_t len = std::max(n1, n2);
    std::vector<Complex> lines(G * len);
    std::vector<Complex> spectrum(len);
    Complex* t = scratch;  // t[k1 * n2 + j2]
    for (std::size_t j2 = 0; j2 < n2; j2 += G) {
        for (std::size_t j1 = 0; j1 < n1; ++j1) {
            const Complex* src = in + n2 * j1 + j2;
            for (std::size_t g = 0; g < G; ++g) {
                lines[g * n1 + j1] = src[g];
            }
        }
        for (std::size_t g = 0; g < G; ++g) {
            fft.fwd(spectrum.data(), lines.data() + g * n1, static_cast<Eigen::Index>(n1));
            for (std::size_t k1 = 0; k1 < n1; ++k1) {
                lines[g * n1 + k1] = spectrum[k1] * roots((j2 + g) * k1);
            }
        }
        for (std::size_t k1 = 0; k1 < n1; ++k1) {
            Complex* dst = t + k1 * n2 + j2;
            for (std::size_t g = 0; g < G; ++g) {
                dst[g] = lines[g * n1 + k1];
            }
        }
    }
    for (std::size_t k1 = 0; k1 < n1; k1 += G) {
        for (std::size_t g = 0; g < G; ++g) {
            fft.fwd(lines.data() + g * n2, t + (k1 + g) * n2, static_cast<Eigen::Index>(n2));
        }
        for (std::size_t k2 = 0; k2 < n2; ++k2) {
            Complex* dst = out + k1 + n1 * k2;
            for (std::size_t g = 0; g < G; ++g) {
                dst[g] = lines[g * n2 + k2];
            }
        }
    }
}

// Unnormalised forward DFT of n smooth-length complex values, out of place; `scratch` (n values) is
// overwritten. Plans live in `fft`, made fresh for each call.
void mixed_radix_dft(Eigen::FFT<double>& fft, const Complex* in, Complex* out, Complex* scratch,
                     std::size_t n) {
    if ((n & (n - 1)) == 0) {
        std::copy(in, in + n, out);
        power_of_two_dft(out, scratch, n);
        return;
    }
    if (n >= FOUR_STEP_MIN) {
        const std::size_t n1 = balanced_divisor(n);
        if (n1 % FOUR_STEP_GROUP == 0 && (n / n1) % FOUR_STEP_GROUP == 0) {
            four_step_dft(fft, in, out, scratch, n1, n / n1);
            return;
        }
    }
    fft.fwd(out, in, static_cast<Eigen::Index>(n));
}

// X_k = w_k * sum_j (x_j w_j) conj(w_(k-j)), w_j = e^(-i pi j^2 / n): a convolution done with
// power-of-two transforms. Only X_0 .. X_(outputs-1) are produced, so the transform length m needs
// to cover n + outputs - 1 values, not 2n - 1.
void bluestein_dft(const Complex* in, Complex* out, std::size_t n, std::size_t outputs) {
    std::size_t m = 1;
    while (m < n + outputs - 1) {
        m <<= 1;
    }
    // j^2 mod 2n keeps the chirp's angle small, so it stays exact for large j.
    const UnitRoots roots(2 * n, 2 * n);
    std::vector<Complex> chirp(n);
    const std::uint64_t order = 2 * static_cast<std::uint64_t>(n);
    for (std::size_t j = 0; j < n; ++j) {
        chirp[j] = roots(static_cast<std::size_t>((static_cast<std::uint64_t>(j) * j) % order));
    }

    std::vector<Complex> a(m), b(m), fa(m), fb(m);
    for (std::size_t j = 0; j < n; ++j) {
        a[j] = in[j] * chirp[j];
    }
    // conj(w) at offsets -(n-1) .. outputs-1, the negative ones wrapped to the end.
    for (std::size_t j = 0; j < outputs; ++j) {
        b[j] = std::conj(chirp[j]);
    }
    for (std::size_t j = 1; j < n; ++j) {
        b[m - j] = std::conj(chirp[j]);
    }
    // Each buffer is scratch once its contents are used up: four buffers in all.
    Eigen::FFT<double> fft;
    mixed_radix_dft(fft, a.data(), fa.data(), fb.data(), m);
    mixed_radix_dft(fft, b.data(), fb.data(), a.data(), m);
    // Inverse through the forward plan: ifft(z) = conj(fft(conj(z))) / m.
    for (std::size_t k = 0; k < m; ++k) {
        fa[k] = std::conj(fa[k] * fb[k]);
    }
    mixed_radix_dft(fft, fa.data(), a.data(), b.data(), m);
    const double scale = 1.0 / static_cast<double>(m);
    for (std::size_t k = 0; k < outputs; ++k) {
        out[k] = chirp[k] * std::conj(a[k]) * scale;
    }
}

// X_0 .. X_(outputs-1) of the unnormalised forward DFT of n complex values, out of place.
void complex_dft(const Complex* in, Complex* out, std::size_t n, std::size_t outputs) {
    if (n <= 1) {
        std::copy(in, in + n, out);
    } else if (largest_prime_factor(n) >= BLUESTEIN_MIN_PRIME) {
        bluestein_dft(in, out, n, outputs);
    } else {
        std::vector<Complex> full;
        Complex* dst = out;
        if (outputs < n) {
            full.resize(n);
            dst = full.data();
        }
        std::vector<Complex> scratch(n);
        Eigen::FFT<double> fft;
        mixed_radix_dft(fft, in, dst, scratch.data(), n);
        if (dst != out) {
            std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(outputs), out);
        }
    }
}

// X_0 .. X_(bins-1) of real samples, bins <= N/2 + 1.
std::vector<Complex> real_dft_bins(std::span<const double> data, std::size_t bins) {
    const std::size_t n = data.size();
    std::vector<Complex> spectrum(bins);
    if (n == 0 || bins == 0) {
        return spectrum;
    }
    if (n % 2 != 0) {
        const std::vector<Complex> in(data.begin(), data.end());
        complex_dft(in.data(), spectrum.data(), n, bins);
        return spectrum;
    }
    // Even length: the n/2 complex values x[2j] + i x[2j+1] transform at half the cost; the two
    // interleaved real spectra are then separated and recombined.
    const std::size_t h = n / 2;
    std::vector<Complex> z(h), zf(h);
    for (std::size_t j = 0; j < h; ++j) {
        z[j] = Complex(data[2 * j], data[2 * j + 1]);
    }
    complex_dft(z.data(), zf.data(), h, h);
    const UnitRoots roots(n, h + 1);
    for (std::size_t k = 0; k < bins; ++k) {
        const Complex zk = zf[k == h ? 0 : k];
        const Complex zc = std::conj(zf[k == 0 ? 0 : h - k]);
        const Complex even = (zk + zc) * 0.5;
        const Complex odd = (zk - zc) * Complex(0.0, -0.5);
        spectrum[k] = even + roots(k) * odd;
    }
    return spectrum;
}

}  // namespace

std::vector<std::complex<double>> real_dft_half(std::span<const double> data) {
    return data.empty() ? std::vector<Complex>{} : real_dft_bins(data, data.size() / 2 + 1);
}

Spectrum calculate_fft_data(std::span<const double> data, double fs) {
    const std::size_t n = data.size();
    Spectrum result;
    if (n == 0) {
        return result;
    }
    const double step = 1.0 / ((1.0 / fs) * static_cast<double>(n));
    const std::size_t split = n / 2;
    auto frequency = [&](std::size_t k) {
        return k < split ? static_cast<double>(k) * step
                         : (static_cast<double>(k) - static_cast<double>(n)) * step;
    };
    auto kept = [](double f) { return f > 0.0 && f < FFT_MAX_FREQ; };

    // Bins above n/2 mirror those below (real input), so the bins up to the highest mirrored index
    // that is kept serve both sides.
    std::size_t count = 0;
    std::size_t bins = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (kept(frequency(k))) {
            ++count;
            bins = std::max(bins, (k <= split ? k : n - k) + 1);
        }
    }
    if (count == 0) {
        return result;
    }
    // A non-finite sample leaves every bin undefined; the transform would mix inf and NaN by the
    // accident of its butterflies, so all magnitudes are NaN instead.
    const bool finite = std::all_of(data.begin(), data.end(), [](double v) { return std::isfinite(v); });
    const std::vector<Complex> half = finite ? real_dft_bins(data, bins) : std::vector<Complex>{};
    const double divisor = fs * 0.5;
    result.frequencies.reserve(count);
    result.magnitudes.reserve(count);
    for (std::size_t k = 0; k < n; ++k) {
        const double f = frequency(k);
        if (!kept(f)) {
            continue;
        }
        result.frequencies.push_back(f);
        if (finite) {
            const Complex x = half[k <= split ? k : n - k];
            result.magnitudes.push_back(std::hypot(x.real(), x.imag()) / divisor);
        } else {
            result.magnitudes.push_back(std::numeric_limits<double>::quiet_NaN());
        }
    }
    return result;
}

namespace {

// Order statistic of rank `rank` in v (reordered in place): partitions around the value at the
// middle position into values below it, values above it and the rest, and continues in the part
// holding the rank. Exact for NaN-free data; a NaN lands in the rest and never loops.
double select_rank(double* v, std::size_t count, std::size_t rank) {
    std::size_t lo = 0;
    std::size_t hi = count;
    while (true) {
        const double pivot = v[lo + (hi - lo) / 2];
        // Three-way partition of [lo, hi): [lo, lt) < pivot, [gt, hi) > pivot, the rest between.
        std::size_t lt = lo;
        std::size_t i = lo;
        std::size_t gt = hi;
        while (i < gt) {
            if (v[i] < pivot) {
                std::swap(v[i++], v[lt++]);
            } else if (v[i] > pivot) {
                std::swap(v[i], v[--gt]);
            } else {
                ++i;
            }
        }
        if (rank < lt) {
            hi = lt;
        } else if (rank >= gt) {
            lo = gt;
        } else {
            return pivot;
        }
    }
}

// Running maximum: the later of equal values wins. False when two values cannot be ordered.
bool window_max(const double* w, std::size_t ws, double& out) {
    double run = w[0];
    for (std::size_t i = 1; i < ws; ++i) {
        if (run <= w[i]) {
            run = w[i];
        } else if (!(run >= w[i])) {
            return false;
        }
    }
    out = run;
    return true;
}

// Running minimum: the earlier of equal values wins.
bool window_min(const double* w, std::size_t ws, double& out) {
    double run = w[0];
    for (std::size_t i = 1; i < ws; ++i) {
        if (run <= w[i]) {
            continue;
        }
        if (run >= w[i]) {
            run = w[i];
        } else {
            return false;
        }
    }
    out = run;
    return true;
}

}  // namespace

base::Result<std::vector<double>, DownsamplingError> apply_downsampling(
    std::span<const double> data, std::size_t window_size, DownsamplingOperations operation) {
    if (window_size == 0) {
        return base::Err{DownsamplingError::ZeroWindow};
    }
    const std::size_t ws = window_size;
    const std::size_t windows = data.size() / ws;
    const bool extremes = operation == DownsamplingOperations::Extremes;
    std::vector<double> out;
    if (windows == 0) {
        // Nothing to reduce: no scratch window is sized for a window size the data never reaches.
        return out;
    }
    out.reserve(extremes ? 2 * windows : windows);
    std::vector<double> scratch;
    if (operation == DownsamplingOperations::Median) {
        scratch.resize(ws);
    }
    for (std::size_t k = 0; k < windows; ++k) {
        const double* w = data.data() + k * ws;
        switch (operation) {
            case DownsamplingOperations::Mean: {
                double sum = 0.0;
                for (std::size_t i = 0; i < ws; ++i) {
                    sum += w[i];
                }
                out.push_back(sum / static_cast<double>(ws));
                break;
            }
            case DownsamplingOperations::Sum: {
                // From -0.0, so a window of negative zeros sums to -0.0.
                double sum = -0.0;
                for (std::size_t i = 0; i < ws; ++i) {
                    sum += w[i];
                }
                out.push_back(sum);
                break;
            }
            case DownsamplingOperations::Median: {
                if (ws == 1) {
                    out.push_back(w[0]);
                    break;
                }
                std::copy(w, w + ws, scratch.begin());
                if (ws % 2 != 0) {
                    out.push_back(select_rank(scratch.data(), ws, (ws - 1) / 2));
                } else {
                    const double lower = select_rank(scratch.data(), ws, ws / 2 - 1);
                    const double upper = select_rank(scratch.data(), ws, ws / 2);
                    out.push_back((lower + upper) * 0.5);
                }
                break;
            }
            case DownsamplingOperations::Max:
            case DownsamplingOperations::Min:
            case DownsamplingOperations::Extremes: {
                double lowest = 0.0;
                double highest = 0.0;
                const bool ok_min = operation == DownsamplingOperations::Max || window_min(w, ws, lowest);
                const bool ok_max = operation == DownsamplingOperations::Min || window_max(w, ws, highest);
                if (!ok_min || !ok_max) {
                    return base::Err{DownsamplingError::Unordered};
                }
                if (operation != DownsamplingOperations::Max) {
                    out.push_back(lowest);
                }
                if (operation != DownsamplingOperations::Min) {
                    out.push_back(highest);
                }
                break;
            }
            case DownsamplingOperations::First:
                out.push_back(w[0]);
                break;
            case DownsamplingOperations::Last:
                out.push_back(w[ws - 1]);
                break;
        }
    }
    return out;
}

}  // namespace ze_zidev_ivo::data_handler
