/*
 * Exercises the per-channel filter banks, which are shared by the whole process. Configuring them
 * picks the 50 Hz section, the 60 Hz section or both, redesigns the sections for a sampling rate
 * and clears their history; filtering then works in place on one channel and carries its state to
 * the next call. Expected signals come from standalone filters designed with the same numbers and
 * run in the same order, 50 Hz before 60 Hz. Because state outlives a test, the tests after the
 * first configure the banks before checking results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "data_handler/filter_kv.hpp"

namespace dh = ze_zidev_ivo::data_handler;

namespace {

std::vector<double> noise(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-50.0, 50.0);
    std::vector<double> v(n);
    for (double& x : v) {
        x = dist(gen);
    }
    return v;
}

// Compares the whole delay line exactly, and a, d1 and r from the coefficients. The 50 and 60 Hz
// designs have the same gain at one rate, so d1 and r tell them apart. NaN in a compared field
// makes the result false.
bool same_state(const dh::BandStopFilter& a, const dh::BandStopFilter& b) {
    return a.w0 == b.w0 && a.w1 == b.w1 && a.w2 == b.w2 && a.w3 == b.w3 && a.w4 == b.w4 &&
           a.a == b.a && a.d1 == b.d1 && a.r == b.r;
}

}  // namespace

// The banks are process-wide: this test must run before anything configures them.
TEST(FilterBanks, InitialStateIsBothBandStopsAt250Hz) {
    // Relies on googletest running tests in definition order; shuffling them would break this
    // check.
    EXPECT_EQ(dh::noise_type(), dh::NoiseTypes::FIFTY_AND_SIXTY);
    const dh::BandStopFilter s50 = dh::band_stop_design(250.0, 49.0, 51.0).value();
    const dh::BandStopFilter s60 = dh::band_stop_design(250.0, 59.0, 61.0).value();
    for (std::size_t ch = 0; ch < dh::FILTER_CHANNELS; ++ch) {
        EXPECT_TRUE(same_state(*dh::band_stop_50hz_section(ch), s50));
        EXPECT_TRUE(same_state(*dh::band_stop_60hz_section(ch), s60));
        EXPECT_EQ(dh::band_pass_impedance_section(ch)->a, dh::band_pass_design(250.0, 30.0, 32.0).value().a);
    }
    const std::vector<double> x = noise(300, 1);
    std::vector<double> y = x;
    ASSERT_TRUE(dh::remove_env_noise(y, 5).ok());
    // Copies are filtered, so s50 and s60 stay as designed.
    dh::BandStopFilter a = s50;
    dh::BandStopFilter b = s60;
    std::vector<double> ref = x;
    dh::band_stop_apply(a, ref);
    dh::band_stop_apply(b, ref);
    EXPECT_EQ(y, ref);
}

TEST(FilterBanks, NoiseTypeSelectsSections) {
    const std::vector<double> x = noise(257, 2);
    struct Case {
        dh::NoiseTypes type;
        bool fifty;
        bool sixty;
    };
    for (const Case c : {Case{dh::NoiseTypes::FIFTY, true, false}, Case{dh::NoiseTypes::SIXTY, false, true},
                         Case{dh::NoiseTypes::FIFTY_AND_SIXTY, true, true}}) {
        // Configuring restarts channel 31 with empty history, so the cases do not affect one
        // another.
        dh::set_env_noise_filter_cfg(c.type, 500.0);
        EXPECT_EQ(dh::noise_type(), c.type);
        std::vector<double> y = x;
        ASSERT_TRUE(dh::remove_env_noise(y, 31).ok());
        dh::BandStopFilter a = dh::band_stop_design(500.0, 49.0, 51.0).value();
        dh::BandStopFilter b = dh::band_stop_design(500.0, 59.0, 61.0).value();
        std::vector<double> ref = x;
        if (c.fifty) {
            dh::band_stop_apply(a, ref);
        }
        if (c.sixty) {
            dh::band_stop_apply(b, ref);
        }
        EXPECT_EQ(y, ref);
        // Both sections are checked whatever the type. A section that is not selected must still
        // be designed for 500 Hz, and its delay line must stay at zero, just like the reference
        // that was never run.
        EXPECT_TRUE(same_state(*dh::band_stop_50hz_section(31), a));
        EXPECT_TRUE(same_state(*dh::band_stop_60hz_section(31), b));
    }
}

TEST(FilterBanks, StateContinuesAcrossCallsAndStaysPerChannel) {
    dh::set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY_AND_SIXTY, 250.0);
    const std::vector<double> x = noise(90, 3);
    // Splits after two samples, while the four-sample history is still filling.
    std::vector<double> first(x.begin(), x.begin() + 2);
    std::vector<double> rest(x.begin() + 2, x.end());
    ASSERT_TRUE(dh::remove_env_noise(first, 0).ok());
    std::vector<double> other{1.0};
    ASSERT_TRUE(dh::remove_env_noise(other, 1).ok());  // another channel in between
    ASSERT_TRUE(dh::remove_env_noise(rest, 0).ok());
    std::vector<double> joined = first;
    joined.insert(joined.end(), rest.begin(), rest.end());

    std::vector<double> whole = x;
    // Channel 2 has been idle since the configuration, so it gives the unsplit reference for
    // channel 0.
    ASSERT_TRUE(dh::remove_env_noise(whole, 2).ok());
    EXPECT_EQ(joined, whole);

    // The same check for the band-pass bank: 40 and 50 samples on channel 7 against all 90 on
    // channel 8.
    std::vector<double> bp_a(x.begin(), x.begin() + 40);
    std::vector<double> bp_b(x.begin() + 40, x.end());
    ASSERT_TRUE(dh::apply_impendance_filter(bp_a, 7).ok());
    ASSERT_TRUE(dh::apply_impendance_filter(bp_b, 7).ok());
    std::vector<double> bp_whole = x;
    ASSERT_TRUE(dh::apply_impendance_filter(bp_whole, 8).ok());
    bp_a.insert(bp_a.end(), bp_b.begin(), bp_b.end());
    EXPECT_EQ(bp_a, bp_whole);
}

TEST(FilterBanks, ChannelOutOfRangeChangesNothing) {
    dh::set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY_AND_SIXTY, 250.0);
    std::vector<double> warm{1.0, 2.0, 3.0};
    // Channel 31 is the last valid one. Giving it history means that a bad index clamped or
    // shifted onto it would show up in the comparison below.
    ASSERT_TRUE(dh::remove_env_noise(warm, 31).ok());
    const dh::BandStopFilter before = *dh::band_stop_50hz_section(31);
    // 32 is the first index past the end. SIZE_MAX would wrap to 0 in a check that added one to
    // the channel.
    for (std::size_t ch : {std::size_t{32}, std::size_t{1000}, SIZE_MAX}) {
        std::vector<double> x{4.0, 5.0};
        auto r = dh::remove_env_noise(x, ch);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().channel, ch);
        EXPECT_EQ(x, (std::vector<double>{4.0, 5.0}));
        EXPECT_FALSE(dh::apply_impendance_filter(x, ch).ok());
        EXPECT_FALSE(dh::band_stop_50hz_section(ch).has_value());
    }
    EXPECT_TRUE(same_state(*dh::band_stop_50hz_section(31), before));
    std::vector<double> empty;
    ASSERT_TRUE(dh::remove_env_noise(empty, 31).ok());
    EXPECT_TRUE(same_state(*dh::band_stop_50hz_section(31), before));
}

TEST(FilterBanks, ConfigResetsEveryStateAndZeroRateGivesNaN) {
    std::vector<double> x = noise(10, 4);
    // Leaves history in the band-pass section of each channel, so the reset checked at the end has
    // something to clear.
    for (std::size_t ch = 0; ch < dh::FILTER_CHANNELS; ++ch) {
        std::vector<double> y = x;
        ASSERT_TRUE(dh::apply_impendance_filter(y, ch).ok());
    }
    // A zero rate is accepted and the filter calls still report success; the samples turn into
    // NaN.
    dh::set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY, 0.0);
    std::vector<double> y = x;
    ASSERT_TRUE(dh::remove_env_noise(y, 3).ok());
    ASSERT_TRUE(dh::apply_impendance_filter(x, 3).ok());
    for (std::size_t i = 1; i < y.size(); ++i) {
        EXPECT_TRUE(std::isnan(y[i]));
        EXPECT_TRUE(std::isnan(x[i]));
    }
    // NaN in a delay line would feed back into later outputs, so a new configuration has to clear
    // history as well as replace coefficients.
    dh::set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY, 250.0);
    const dh::BandStopFilter s50 = dh::band_stop_design(250.0, 49.0, 51.0).value();
    for (std::size_t ch = 0; ch < dh::FILTER_CHANNELS; ++ch) {
        EXPECT_TRUE(same_state(*dh::band_stop_50hz_section(ch), s50));
        const dh::BandPassFilter bp = *dh::band_pass_impedance_section(ch);
        // A NaN left in one of the five fields makes the sum NaN and fails the comparison.
        EXPECT_EQ(bp.w0 + bp.w1 + bp.w2 + bp.w3 + bp.w4, 0.0);
    }
}

TEST(FilterBanks, ConcurrentCallersKeepOneSignalPerChannel) {
    dh::set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY_AND_SIXTY, 250.0);
    const std::vector<double> x = noise(4000, 5);
    // Sized before the threads start, so each thread appends to its own element and the outer
    // vector never reallocates.
    std::vector<std::vector<double>> out(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < out.size(); ++t) {
        threads.emplace_back([&, t] {
            // 4000 is a multiple of 250, so the 16 blocks end exactly at the end of the signal.
            for (std::size_t pos = 0; pos < x.size(); pos += 250) {
                std::vector<double> block(x.begin() + static_cast<std::ptrdiff_t>(pos),
                                          x.begin() + static_cast<std::ptrdiff_t>(pos + 250));
                // A failed assertion returns from this lambda alone. That thread's output then
                // stays short and the comparison after the joins fails too.
                ASSERT_TRUE(dh::remove_env_noise(block, t).ok());
                ASSERT_TRUE(dh::apply_impendance_filter(block, t).ok());
                out[t].insert(out[t].end(), block.begin(), block.end());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (std::size_t t = 1; t < out.size(); ++t) {
        // The channels receive the same signal, so history mixed between two of them would show as
        // a difference.
        EXPECT_EQ(out[t], out[0]);
    }
}
