/*
 * Checks the spectrum and downsampling code against independent references and tables of expected
 * results. The transform tests feed seeded noise through expect_spectrum, which compares chosen
 * bins of real_dft_half with a slow direct sum. The Spectrum tests then cover what
 * calculate_fft_data adds on top: which bins it keeps, their frequencies, the scaling and the
 * sign. The Downsampling tests pin the window rules of apply_downsampling, including NaN, signed
 * zeros, ties and its two errors. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "data_handler/fft.hpp"

namespace dh = ze_zidev_ivo::data_handler;
using Op = dh::DownsamplingOperations;

namespace {

// The seed fixes the sequence, so a failure repeats on the next run with the same standard
// library. A length of 0 gives an empty vector.
std::vector<double> noise(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) {
        x = dist(gen);
    }
    return v;
}

// Naive DFT in long double with exactly reduced angles.
std::complex<long double> naive_bin(const std::vector<double>& x, std::size_t k) {
    const std::size_t n = x.size();
    std::complex<long double> acc = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // Reducing j * k modulo n keeps the angle within one turn, where sine and cosine lose no
        // digits to a large argument. With n 8 and j and k both 3, 9 becomes 1 and the angle is
        // -pi/4 instead of -9pi/4. The product needs a 64-bit size_t: at n 98304 and k 49152 it
        // passes 4.8 billion.
        const long double angle =
            -2.0L * std::numbers::pi_v<long double> * static_cast<long double>((j * k) % n) / n;
        acc += static_cast<long double>(x[j]) * std::complex<long double>(std::cos(angle), std::sin(angle));
    }
    return acc;
}

// The bins must not exceed n / 2, the last index of the half spectrum. The size assertion leaves
// this helper before any indexing if the result is too short. Each bin costs a full pass over the
// samples, so callers with long inputs pass only a few.
void expect_spectrum(const std::vector<double>& x, const std::vector<std::size_t>& bins) {
    const std::vector<std::complex<double>> half = dh::real_dft_half(x);
    ASSERT_EQ(half.size(), x.size() / 2 + 1);
    double scale = 0;
    for (double v : x) {
        scale += v * v;
    }
    scale = std::sqrt(scale * static_cast<double>(x.size()));  // the spectrum's RMS
    for (std::size_t k : bins) {
        const std::complex<long double> ref = naive_bin(x, k);
        EXPECT_NEAR(half[k].real(), static_cast<double>(ref.real()), 1e-12 * scale) << "N " << x.size() << " k " << k;
        EXPECT_NEAR(half[k].imag(), static_cast<double>(ref.imag()), 1e-12 * scale) << "N " << x.size() << " k " << k;
    }
}

}  // namespace

TEST(RealDft, AllSmallLengthsMatchNaiveDft) {
    for (std::size_t n = 1; n <= 130; ++n) {
        const std::vector<double> x = noise(n, static_cast<unsigned>(n));
        std::vector<std::size_t> bins;
        // The upper bound is inclusive: n 5 checks bins 0 to 2, n 6 checks bins 0 to 3, and n 1
        // only bin 0.
        for (std::size_t k = 0; k <= n / 2; ++k) {
            bins.push_back(k);
        }
        expect_spectrum(x, bins);
    }
}

TEST(RealDft, LargeAndPrimeLengths) {
    // Powers of two, smooth lengths, primes (Bluestein) and an even length with a large prime half.
    for (std::size_t n : {1024u, 1000u, 4096u, 65536u, 3u * 32768u, 10007u, 65521u, 2u * 10007u,
                          53u * 64u, 47u * 49u}) {
        const std::vector<double> x = noise(n, static_cast<unsigned>(n));
        // Covers both ends and some bins between. The shortest length, 1000, gives 142, 333, 499
        // and 500 for the last four, so every index stays within the half spectrum.
        expect_spectrum(x, {0, 1, 2, 3, 17, n / 7, n / 3, n / 2 - 1, n / 2});
    }
}

TEST(Spectrum, BinSelection) {
    struct Case {
        std::size_t n;
        double fs;
        std::vector<double> freqs;
    };
    std::vector<double> f250;
    for (int k = 1; k < 80; ++k) {
        f250.push_back(k);
    }
    // Bin k lies at k * fs / N, and only bins above 0 and below 80 Hz are kept. N 250 at 250 Hz
    // thus gives 1 to 79. N 4 at 1000 Hz has its first bin at 250 Hz, so nothing is left. N 6 at
    // 12 Hz keeps 2 and 4 but not the middle bin at 6, and N 5 at 10 Hz keeps 2 but not 4. A rate
    // of zero or NaN gives an empty spectrum, not an error.
    const Case cases[] = {
        {250, 250.0, f250},
        {4, 1000.0, {}},
        {5, 10.0, {2.0}},
        {6, 12.0, {2.0, 4.0}},
        {1, 250.0, {}},
        {0, 250.0, {}},
        {100, 0.0, {}},
        {100, std::numeric_limits<double>::quiet_NaN(), {}},
    };
    for (const Case& c : cases) {
        const dh::Spectrum s = dh::calculate_fft_data(noise(c.n, 9), c.fs);
        EXPECT_EQ(s.frequencies, c.freqs) << "N " << c.n << " fs " << c.fs;
        EXPECT_EQ(s.magnitudes.size(), s.frequencies.size());
    }
}

TEST(Spectrum, SineAmplitudeAndConstantAndNegativeRate) {
    const std::size_t n = 500;
    const double fs = 250.0;
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j) {
        // The 500 samples hold exactly 40 periods of 20 Hz, so the sine falls into bin 40 alone
        // and does not leak into its neighbours. The constant 7 goes into bin 0, which is not
        // kept.
        x[j] = 3.0 * std::sin(2.0 * std::numbers::pi * 20.0 * static_cast<double>(j) / fs) + 7.0;
    }
    const dh::Spectrum s = dh::calculate_fft_data(x, fs);
    ASSERT_EQ(s.frequencies.size(), 159u);  // 0.5 Hz bins below 80 Hz
    for (std::size_t i = 0; i < s.frequencies.size(); ++i) {
        // The sine's bin has magnitude 3 * 500 / 2 = 750, and dividing by half the rate, 125,
        // gives 6, which is 3 * n / fs.
        const double expected = s.frequencies[i] == 20.0 ? 3.0 * n / fs : 0.0;
        EXPECT_NEAR(s.magnitudes[i], expected, 1e-11) << s.frequencies[i];
    }
    // A negative rate turns the signs: the kept bins come from the upper half, mirrored.
    const dh::Spectrum neg = dh::calculate_fft_data(x, -fs);
    ASSERT_EQ(neg.frequencies.size(), 159u);
    EXPECT_EQ(neg.frequencies.front(), 79.5);
    EXPECT_EQ(neg.frequencies.back(), 0.5);
    // The frequencies now fall from 79.5 in steps of 0.5, so 20 Hz sits at index 119. Dividing by
    // half of the negative rate makes the magnitude negative.
    EXPECT_NEAR(neg.magnitudes[159 - 40], -6.0, 1e-11);
}

TEST(Spectrum, KeptBinsOfLongPrimeBlocks) {
    // Only the bins below 80 Hz are transformed for odd lengths; check them against the naive DFT.
    for (std::size_t n : {10007u, 65521u}) {
        const std::vector<double> x = noise(n, 5);
        const dh::Spectrum s = dh::calculate_fft_data(x, 250.0);
        // The frequencies are compared for exact equality below, so the step is built from
        // reciprocals; 250.0 / n could round differently in the last bit.
        const double step = 1.0 / ((1.0 / 250.0) * static_cast<double>(n));
        // Truncation counts the bins below 80 Hz: 80 / step is about 3202.2 for 10007 samples, so
        // 3202 bins. This works because 80 Hz does not fall exactly on a bin for either length.
        ASSERT_EQ(s.frequencies.size(), static_cast<std::size_t>(80.0 / step));
        for (std::size_t k : {std::size_t{1}, std::size_t{2}, s.frequencies.size() / 2, s.frequencies.size()}) {
            // Bin 0 is not kept, so bin k is stored at index k - 1.
            EXPECT_EQ(s.frequencies[k - 1], static_cast<double>(k) * step);
            const double ref = static_cast<double>(std::abs(naive_bin(x, k))) / 125.0;
            EXPECT_NEAR(s.magnitudes[k - 1], ref, 1e-12 * std::sqrt(static_cast<double>(n))) << n << " " << k;
        }
    }
}

TEST(Spectrum, NonFiniteSamplesGiveNaN) {
    std::vector<double> x = noise(64, 3);
    x[10] = std::numeric_limits<double>::infinity();
    const dh::Spectrum s = dh::calculate_fft_data(x, 64.0);
    // An empty result would let the loop below pass without checking anything.
    ASSERT_FALSE(s.magnitudes.empty());
    for (double m : s.magnitudes) {
        EXPECT_TRUE(std::isnan(m));
    }
}

TEST(Downsampling, Rules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> data;
        std::size_t ws;
        Op op;
        std::vector<double> out;
    };
    const std::vector<double> five{1, 2, 3, 4, 5};
    // Only full windows count: five values in windows of 2 use {1, 2} and {3, 4} and drop the 5.
    // Extremes writes the minimum and then the maximum, two values per window. An even Median
    // averages the two middle values, so {3, 1, 2, 4} gives 2.5. A lone NaN passes through Max,
    // Min and Extremes, since a window of one has nothing to compare.
    const Case cases[] = {
        {five, 2, Op::Mean, {1.5, 3.5}},
        {five, 2, Op::Extremes, {1, 2, 3, 4}},
        {five, 2, Op::Last, {2, 4}},
        {five, 2, Op::First, {1, 3}},
        {five, 2, Op::Sum, {3, 7}},
        {five, 6, Op::Mean, {}},
        {five, 5, Op::Max, {5}},
        {five, 1, Op::Median, five},
        {{3, 1, 2, 4}, 4, Op::Median, {2.5}},
        {{5, 1, 3}, 3, Op::Median, {3}},
        {{2, 2, 2, 1, 2, 9}, 6, Op::Median, {2}},
        {{7, -1, 7, 3}, 4, Op::Min, {-1}},
        {{}, 3, Op::Extremes, {}},
        {{nan}, 1, Op::Max, {nan}},
        {{nan}, 1, Op::Min, {nan}},
        {{nan}, 1, Op::Median, {nan}},
        {{nan}, 1, Op::Extremes, {nan, nan}},
        {{1, nan}, 2, Op::Mean, {nan}},
        {{1, nan}, 2, Op::Sum, {nan}},
        {{nan, 1}, 2, Op::First, {nan}},
        {{1, nan}, 2, Op::Last, {nan}},
    };
    for (const Case& c : cases) {
        auto r = dh::apply_downsampling(c.data, c.ws, c.op);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r.value().size(), c.out.size());
        for (std::size_t i = 0; i < c.out.size(); ++i) {
            // NaN is unequal to itself, so it needs its own check.
            if (std::isnan(c.out[i])) {
                EXPECT_TRUE(std::isnan(r.value()[i]));
            } else {
                EXPECT_EQ(r.value()[i], c.out[i]) << static_cast<int>(c.op) << " at " << i;
            }
        }
    }
}

TEST(Downsampling, SignedZeroTies) {
    // The two zeros compare equal, so the sign bit reveals which one was picked: Max takes the
    // later of equal values, Min the earlier.
    const std::vector<double> zeros{0.0, -0.0};
    auto max = dh::apply_downsampling(zeros, 2, Op::Max);
    auto min = dh::apply_downsampling(zeros, 2, Op::Min);
    auto ext = dh::apply_downsampling(zeros, 2, Op::Extremes);
    EXPECT_TRUE(std::signbit(max.value()[0]));
    EXPECT_FALSE(std::signbit(min.value()[0]));
    EXPECT_FALSE(std::signbit(ext.value()[0]));
    EXPECT_TRUE(std::signbit(ext.value()[1]));
    const std::vector<double> negs{-0.0, -0.0, -0.0};
    // Adding negative zeros to a start of +0.0 would give +0.0, so Sum must keep the sign. Mean
    // must give +0.0, so it cannot simply be Sum divided by the window size.
    EXPECT_TRUE(std::signbit(dh::apply_downsampling(negs, 3, Op::Sum).value()[0]));
    EXPECT_FALSE(std::signbit(dh::apply_downsampling(negs, 3, Op::Mean).value()[0]));
}

TEST(Downsampling, Failures) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The window size is checked before the data: even empty input reports ZeroWindow.
    EXPECT_EQ(dh::apply_downsampling({}, 0, Op::Mean).error(), dh::DownsamplingError::ZeroWindow);
    EXPECT_EQ(dh::apply_downsampling(std::vector<double>{1, 2}, 0, Op::First).error(),
              dh::DownsamplingError::ZeroWindow);
    for (Op op : {Op::Max, Op::Min, Op::Extremes}) {
        // In the last input only the third window, {5, nan}, holds a NaN, yet the whole call fails
        // and the earlier windows are not returned.
        for (const std::vector<double>& d : {std::vector<double>{1, nan}, {nan, 1}, {nan, nan},
                                             {1, 2, 3, 4, 5, nan}}) {
            auto r = dh::apply_downsampling(d, 2, op);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), dh::DownsamplingError::Unordered);
        }
    }
    // Data shorter than one window gives nothing, whatever the window size.
    for (Op op : {Op::Mean, Op::Median, Op::Max, Op::Min, Op::Sum, Op::First, Op::Last, Op::Extremes}) {
        for (std::size_t ws : {std::size_t{4}, std::size_t{100'000'000}, std::size_t{1} << 32,
                               std::numeric_limits<std::size_t>::max()}) {
            auto r = dh::apply_downsampling(std::vector<double>{1, 2, 3}, ws, op);
            ASSERT_TRUE(r.ok());
            EXPECT_TRUE(r.value().empty());
        }
    }
    // NaN only in the dropped tail is never looked at.
    EXPECT_TRUE(dh::apply_downsampling(std::vector<double>{1, 2, nan}, 2, Op::Max).ok());
    // Here the NaN is inside the window, but Median does not report Unordered for it. Only success
    // is checked, not the value.
    EXPECT_TRUE(dh::apply_downsampling(std::vector<double>{1, nan, 3}, 3, Op::Median).ok());
}

TEST(Downsampling, MedianMatchesSortOnRandomWindows) {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> small(-3, 3);  // many ties
    for (std::size_t ws = 1; ws <= 17; ++ws) {
        std::vector<double> data(ws * 40);
        for (double& v : data) {
            v = small(gen);
        }
        auto r = dh::apply_downsampling(data, ws, Op::Median);
        ASSERT_TRUE(r.ok());
        for (std::size_t k = 0; k < 40; ++k) {
            std::vector<double> w(data.begin() + static_cast<std::ptrdiff_t>(k * ws),
                                  data.begin() + static_cast<std::ptrdiff_t>((k + 1) * ws));
            std::sort(w.begin(), w.end());
            // A window of 5 takes index 2; a window of 4 averages indices 1 and 2. The values are
            // small integers, so the halves are exact and can be compared for equality.
            const double expected = ws % 2 ? w[ws / 2] : (w[ws / 2 - 1] + w[ws / 2]) * 0.5;
            EXPECT_EQ(r.value()[k], expected) << "ws " << ws << " window " << k;
        }
    }
}
