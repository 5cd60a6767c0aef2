/*
 * Feeds synthetic lead-off samples to the impedance check and compares what its sink and config
 * sender receive with known or recomputed values. Signal makes the samples, the check gathers 250
 * accepted packets of the chip under test into a window, and a full window reaches the sink as 32
 * values. In loop mode the check then moves to the next chip and asks the sender to configure it.
 * Both record into SEEN, whose readers empty it. The check and its filters are global state, so
 * the fixture restarts them before each test.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "data_handler/filter_kv.hpp"
#include "eeg_cap/dispatch.hpp"
#include "eeg_cap/leadoff.hpp"
#include "proto/eeg_cap/eeg_data.hpp"
#include "record_capture.hpp"

namespace dh = ze_zidev_ivo::data_handler;
namespace ec = ze_zidev_ivo::eeg_cap;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;
namespace pe = ze_zidev_ivo::proto::eeg_cap;
using ze_test::RecordCapture;

namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::eeg_cap::data";
// At 250 samples a second, a window of 250 packets covers one second.
constexpr double FS = 250.0;
constexpr std::uint8_t CUR_NONE = 0, CUR_6NA = 1, CUR_24UA = 4;
constexpr std::uint8_t AC_31P2HZ = 3;

// What the imp_data sink and the config sender saw.
struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::uint8_t, ec::ImpedanceValues>> windows;
    std::vector<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>> requests;
    bool callback_set = true;            // what the sink reports
    std::function<void()> during_sink;   // run inside the sink
    std::function<void()> during_send;   // run inside the sender

    // Also drops the hooks and turns the callback back on, or one test's settings would act in the
    // next.
    void clear() {
        std::lock_guard lock(mutex);
        windows.clear();
        requests.clear();
        callback_set = true;
        during_sink = nullptr;
        during_send = nullptr;
    }
} SEEN;

// Records the window and copies the hook under the lock, then runs the hook after releasing it.
// The hook re-enters lead-off code, which may reach this sink again, and one thread must not lock
// a std::mutex twice. The answer is read before the hook runs, so a change the hook makes to
// callback_set applies from the next call.
bool sink(std::uint8_t chip, const ec::ImpedanceValues& values) noexcept {
    std::function<void()> extra;
    bool set;
    {
        std::lock_guard lock(SEEN.mutex);
        SEEN.windows.emplace_back(chip, values);
        extra = SEEN.during_sink;
        set = SEEN.callback_set;
    }
    if (extra) {
        extra();
    }
    return set;
}

// Works as the sink does: the hook is copied under the lock and run outside it, since it may start
// a new check.
struct RecordingSender final : ec::LeadOffConfigSender {
    void send_lead_off_config(std::uint8_t chip, std::uint8_t freq, std::uint8_t current) override {
        std::function<void()> extra;
        {
            std::lock_guard lock(SEEN.mutex);
            SEEN.requests.emplace_back(chip, freq, current);
            extra = SEEN.during_send;
        }
        if (extra) {
            extra();
        }
    }
};

std::vector<std::pair<std::uint8_t, ec::ImpedanceValues>> windows() {
    std::lock_guard lock(SEEN.mutex);
    return std::exchange(SEEN.windows, {});
}
std::vector<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>> requests() {
    std::lock_guard lock(SEEN.mutex);
    return std::exchange(SEEN.requests, {});
}

// Microvolts per count at unit gain, as the decoder scales.
const double UV_PER_COUNT = pe::eeg_count_scale(1) * 1000000.0;

// One 108-byte packet holding these counts (channel-major within each chip's 27-byte block).
std::vector<std::uint8_t> packet_of(const std::array<std::int32_t, 32>& counts) {
    std::vector<std::uint8_t> p(pe::EEG_PACKET_LEN, 0);
    for (std::size_t ch = 0; ch < 32; ++ch) {
        // Each chip's block has nine 3-byte groups, of which the first is left at zero. Channel 0
        // lands in group 1 (bytes 3 to 5), channel 8 in group 10 (bytes 30 to 32) and channel 31
        // in group 35 (bytes 105 to 107, the end of the packet).
        const std::size_t group = (ch / 8) * 9 + 1 + ch % 8;
        // Keeps the low 24 bits in two's complement, written high byte first: -1 becomes FF FF FF,
        // and a count beyond the 24-bit range would wrap.
        const auto raw = static_cast<std::uint32_t>(counts[ch]) & 0xFFFFFFu;
        p[group * 3] = static_cast<std::uint8_t>(raw >> 16);
        p[group * 3 + 1] = static_cast<std::uint8_t>(raw >> 8);
        p[group * 3 + 2] = static_cast<std::uint8_t>(raw);
    }
    return p;
}

// Lead-off data of one chip: every channel a 31.25 Hz sinusoid of its own peak amplitude (the
// excitation that encodes the electrode's impedance), plus 50 Hz mains on all of them.
struct Signal {
    std::array<double, 32> amplitude_uv{};
    double mains_uv = 0.0;
    std::uint32_t next_seq = 0;
    std::size_t n = 0;  // samples made so far

    // Depends on the sample index and the amplitudes and changes nothing, so a test can compute
    // the counts of samples that are yet to be fed.
    std::array<std::int32_t, 32> counts_at(std::size_t i) const {
        std::array<std::int32_t, 32> c{};
        const double t = static_cast<double>(i) / FS;
        for (std::size_t ch = 0; ch < 32; ++ch) {
            const double uv = amplitude_uv[ch] * std::sin(2 * std::numbers::pi * 31.25 * t) +
                              mains_uv * std::sin(2 * std::numbers::pi * 50.0 * t + 0.3);
            c[ch] = static_cast<std::int32_t>(std::lround(uv / UV_PER_COUNT));
        }
        return c;
    }

    // The sequence number and the signal's position advance together but are held apart: setting
    // next_seq renumbers the samples without moving the phase.
    ecp::EegSample sample() {
        ecp::EegSample s{next_seq++, packet_of(counts_at(n))};
        ++n;
        return s;
    }

    // EegData of `count` samples (1 to 4) naming lead-off chip `chip`.
    ecp::EegData data(std::int32_t chip, std::size_t count = 4) {
        ecp::EegData d;
        d.lead_off_chip = chip;
        std::optional<ecp::EegSample>* slots[] = {&d.sample_1, &d.sample_2, &d.sample_3, &d.sample_4};
        for (std::size_t i = 0; i < count; ++i) {
            *slots[i] = sample();
        }
        return d;
    }

    // `packets` samples of chip `chip`, four per message (the last message holds the rest).
    void feed(std::int32_t chip, std::size_t packets) {
        while (packets > 0) {
            const std::size_t k = std::min<std::size_t>(4, packets);
            ec::handle_impedance_data(data(chip, k));
            packets -= k;
        }
    }
};

// EegData of zero-valued samples with these sequence numbers (at most four).
ecp::EegData stamped(std::int32_t chip, const std::vector<std::uint32_t>& stamps) {
    ecp::EegData d;
    d.lead_off_chip = chip;
    std::optional<ecp::EegSample>* slots[] = {&d.sample_1, &d.sample_2, &d.sample_3, &d.sample_4};
    std::size_t i = 0;
    for (const std::uint32_t s : stamps) {
        *slots[i++] = ecp::EegSample{s, std::vector<std::uint8_t>(pe::EEG_PACKET_LEN, 0)};
    }
    return d;
}

// The computation redone from the sections' designs: decode, 50 Hz then 60 Hz band-stop, the
// 30-32 Hz band-pass, RMS times sqrt 2 over the current, in kilohms, less 10.
struct ReferenceChannel {
    dh::BandStopFilter s50 = dh::band_stop_design(FS, 49.0, 51.0).value();
    dh::BandStopFilter s60 = dh::band_stop_design(FS, 59.0, 61.0).value();
    dh::BandPassFilter bp = dh::band_pass_design(FS, 30.0, 32.0).value();

    float window(const std::vector<std::int32_t>& counts, double current_ua) {
        double sum = -0.0;
        for (const std::int32_t c : counts) {
            // The grouping matters: results are compared for exact equality, and another order of
            // the multiplications could round differently.
            const double x = (pe::eeg_count_scale(1) * c) * 1000000.0;
            const double y = dh::band_pass_step(bp, dh::band_stop_step(s60, dh::band_stop_step(s50, x)));
            sum += y * y;
        }
        const double rms = std::sqrt(sum / static_cast<double>(counts.size()));
        // Microvolts over microamperes give ohms. A 600 uV peak has an RMS of about 424.26 uV;
        // times sqrt 2 that is 600 again, and over 0.006 uA it is 100000 ohms, so 100 kOhm less 10
        // gives 90. Silence gives -10.
        return static_cast<float>(((rms * 1.4142135623730951) / current_ua) / 1000.0 - 10.0);
    }
};

class LeadOff : public ::testing::Test {
protected:
    void SetUp() override {
        SEEN.clear();
        ec::set_imp_data_sink(&sink);
        start(false, CUR_6NA);
        // Puts the filter sections back at rest, so that a test's first window does not contain
        // the ringing of an earlier signal.
        dh::set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY_AND_SIXTY, FS);
        capture.take();
    }
    void TearDown() override { ec::set_imp_data_sink(nullptr); }

    // Begins a check at chip 1 with empty windows. A failed ASSERT_TRUE leaves this function only,
    // and the calling test goes on.
    static void start(bool loop, std::uint8_t current, std::uint8_t freq = AC_31P2HZ) {
        const auto request = ec::begin_lead_off_check({loop, freq, current}, std::make_shared<RecordingSender>());
        ASSERT_TRUE(request.ok());
    }

    // Reading takes the records out of the capture, so a call covers the time since the last one,
    // and TARGET's records of other levels are dropped on the way.
    std::vector<std::string> debug_lines() {
        std::vector<std::string> out;
        for (const std::string& l : capture.lines(TARGET)) {
            if (l.rfind("DEBUG ", 0) == 0) {
                out.push_back(l.substr(6));
            }
        }
        return out;
    }

    RecordCapture capture;
};

// The payload's leading msg_id field.
std::vector<std::uint8_t> with_id(std::uint32_t id) {
    std::vector<std::uint8_t> out{0x08};
    while (id >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(id | 0x80));
        id >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(id));
    return out;
}

// Checks the half-open range from `from` up to but not including `to`. NaN compares unequal to
// zero, so it fails the check.
bool all_zero(const ec::ImpedanceValues& v, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (v[i] != 0.0f) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST_F(LeadOff, WindowOf250PacketsGivesOneCallback) {
    Signal sig;
    // One packet short of a window, so nothing may reach the sink yet.
    sig.feed(1, 249);
    EXPECT_TRUE(windows().empty());
    sig.feed(1, 1);
    const auto seen = windows();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 1);
    // Silence on chip 1's channels from sections at rest: exactly -10; the other chips untouched.
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[0].second[i], -10.0f) << i;
    }
    EXPECT_TRUE(all_zero(seen[0].second, 8, 32));
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"Chip1, offset:0, len: 250, seqNum from 0 to 249"}));
    // Single-chip mode: no request, and the next window is chip 1 again.
    sig.feed(1, 250);
    EXPECT_EQ(windows().size(), 1u);
    EXPECT_TRUE(requests().empty());
}

TEST_F(LeadOff, OverfullWindowKeepsTheNewest250) {
    Signal sig;
    // 62 messages of four hold 248 samples, so the next full message overshoots to 252. Samples 0
    // and 1 drop out, leaving 2 to 251.
    sig.feed(1, 248);
    sig.feed(1, 4);  // 248 -> 252
    ASSERT_EQ(windows().size(), 1u);
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"Chip1, offset:0, len: 250, seqNum from 2 to 251"}));
    // The window was emptied, the two extra packets too.
    sig.feed(1, 249);
    EXPECT_TRUE(windows().empty());
    sig.feed(1, 1);
    EXPECT_EQ(windows().size(), 1u);
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"Chip1, offset:0, len: 250, seqNum from 252 to 501"}));
}

TEST_F(LeadOff, DataOfOtherChipsIsIgnored) {
    Signal sig;
    // Chip 2 (not under test), codes 5 and 255 (no chip), 256 (low byte 0): no window, no trace.
    for (const std::int32_t chip : {2, 3, 4, 5, 255, 256}) {
        sig.feed(chip, 260);
    }
    EXPECT_TRUE(windows().empty());
    EXPECT_TRUE(capture.lines(TARGET).empty());
    // A full 250 packets are still needed, which shows that none of the other chips' packets was
    // counted.
    sig.feed(1, 249);
    EXPECT_TRUE(windows().empty());
    sig.feed(1, 1);
    EXPECT_EQ(windows().size(), 1u);
}

TEST_F(LeadOff, RestartRule) {
    // [100, 101] then a message starting at 3: the window starts again at 3, once.
    ec::handle_impedance_data(stamped(1, {100, 101}));
    ec::handle_impedance_data(stamped(1, {3, 4, 5, 6}));
    Signal sig;
    sig.next_seq = 7;
    // Four entries numbered 3 to 6 plus 246 numbered 7 to 252 fill the window.
    sig.feed(1, 246);
    EXPECT_EQ(windows().size(), 1u);
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"Chip1, offset:0, len: 250, seqNum from 3 to 252"}));

    // The allowance is used up until the next start.
    ec::handle_impedance_data(stamped(1, {100, 101}));
    ec::handle_impedance_data(stamped(1, {3, 4, 5, 6}));
    // This time 100 and 101 stay, so two, four and 244 entries make 250. The signal's numbering
    // went on at 253, hence the end at 496.
    sig.feed(1, 244);
    EXPECT_EQ(windows().size(), 1u);
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"Chip1, offset:0, len: 250, seqNum from 100 to 496"}));

    // Only a window of exactly two entries restarts, and only when the numbers went back.
    struct Case {
        std::vector<std::vector<std::uint32_t>> messages;
        std::size_t held;     // entries in the window afterwards
        std::uint32_t first;  // seq_num that opens the window
    };
    const Case cases[] = {
        {{{100}, {3, 4, 5, 6}}, 5, 100},
        {{{100, 101, 102}, {3, 4, 5, 6}}, 7, 100},
        {{{100, 101}, {101, 4, 5, 6}}, 6, 100},  // equal is not back
        {{{100, 101}, {7}}, 1, 7},
    };
    for (const Case& c : cases) {
        // A new start empties the window and renews the allowance, so the cases do not affect one
        // another.
        start(false, CUR_6NA);
        for (const auto& m : c.messages) {
            ec::handle_impedance_data(stamped(1, m));
        }
        capture.take();
        Signal more;
        more.next_seq = 1000;
        // Fills up to exactly 250. With 5 entries held, 245 more run from 1000 to 1244.
        more.feed(1, 250 - c.held);
        EXPECT_EQ(windows().size(), 1u);
        EXPECT_EQ(debug_lines(), (std::vector<std::string>{"Chip1, offset:0, len: 250, seqNum from " +
                                                           std::to_string(c.first) + " to " +
                                                           std::to_string(1000 + 249 - c.held)}));
    }
    // A message without sample_1 never restarts.
    start(false, CUR_6NA);
    ec::handle_impedance_data(stamped(1, {100, 101}));
    ecp::EegData no_first = stamped(1, {0, 3});
    // Leaves the number 3 in sample_2: it is below 101, yet it is appended. Two, one and 247
    // entries then make 250, the last numbered 246.
    no_first.sample_1.reset();
    ec::handle_impedance_data(no_first);
    capture.take();
    Signal more;
    more.feed(1, 247);
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"Chip1, offset:0, len: 250, seqNum from 100 to 246"}));
}

TEST_F(LeadOff, SettledSinusoidsGiveTheirImpedance) {
    // 600 uV at 6 nA is 90 kOhm above the 10 kOhm offset, 60 uV is 0; mains on top is removed.
    Signal sig;
    for (std::size_t k = 0; k < 8; ++k) {
        sig.amplitude_uv[k] = k % 2 == 0 ? 600.0 : 60.0;
    }
    sig.mains_uv = 200.0;
    for (int window = 0; window < 8; ++window) {
        sig.feed(1, 250);
    }
    const auto seen = windows();
    ASSERT_EQ(seen.size(), 8u);
    // The first window still carries the sections' transient.
    EXPECT_LT(seen[0].second[0], 85.0f);
    // The windows before this one are left for the filters to settle, which takes long for a band
    // as narrow as 30 to 32 Hz.
    for (std::size_t w = 4; w < seen.size(); ++w) {
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_NEAR(seen[w].second[k], k % 2 == 0 ? 90.0 : 0.0, 1.0) << "window " << w << " channel " << k;
        }
        EXPECT_TRUE(all_zero(seen[w].second, 8, 32));
    }
}

TEST_F(LeadOff, ValuesMatchTheChainRecomputed) {
    struct Case {
        std::uint8_t code;
        double ua;
    };
    // None counts as 6 nA; Cur24uA divides by 24.
    for (const Case c : {Case{CUR_24UA, 24.0}, Case{CUR_NONE, 0.006}, Case{CUR_6NA, 0.006}}) {
        start(false, c.code);
        // The reference filters start at rest, so the bank's must too, or the first window would
        // already differ.
        dh::set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY_AND_SIXTY, FS);
        Signal sig;
        for (std::size_t k = 0; k < 8; ++k) {
            sig.amplitude_uv[k] = 100.0 * static_cast<double>(k + 1);
        }
        sig.mains_uv = 300.0;
        // Declared outside the window loop because the filter state has to run on through the
        // three windows, as it does in the bank.
        std::array<ReferenceChannel, 8> ref;
        for (int window = 0; window < 3; ++window) {
            std::array<std::vector<std::int32_t>, 8> columns;
            for (std::size_t i = 0; i < 250; ++i) {
                // Looks ahead at the samples that the feed below will send; sig.n has not moved
                // yet.
                const auto counts = sig.counts_at(sig.n + i);
                for (std::size_t k = 0; k < 8; ++k) {
                    columns[k].push_back(counts[k]);
                }
            }
            sig.feed(1, 250);
            const auto seen = windows();
            ASSERT_EQ(seen.size(), 1u);
            for (std::size_t k = 0; k < 8; ++k) {
                EXPECT_EQ(seen[0].second[k], ref[k].window(columns[k], c.ua)) << int(c.code) << " " << k;
            }
        }
    }
}

TEST_F(LeadOff, SectionsAreTheBanksOwn) {
    // A Python call on channel 3 between two windows advances the same section the check uses.
    Signal sig;
    sig.amplitude_uv[3] = 500.0;
    sig.feed(1, 250);
    const float undisturbed_first = windows()[0].second[3];
    std::vector<double> poke(50, 1000.0);
    // Fifty extra values pass through channel 3's section, so its state at the second window is no
    // longer what the signal alone would leave.
    ASSERT_TRUE(dh::apply_impendance_filter(poke, 3).ok());
    sig.feed(1, 250);
    const float disturbed = windows()[0].second[3];

    // Runs the same signal again without the extra call. An equal first window shows that both
    // runs began from the same state, so the difference in the second comes from that call.
    start(false, CUR_6NA);
    dh::set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY_AND_SIXTY, FS);
    Signal again;
    again.amplitude_uv[3] = 500.0;
    again.feed(1, 250);
    again.feed(1, 250);
    const auto seen = windows();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second[3], undisturbed_first);
    EXPECT_NE(seen[1].second[3], disturbed);
}

TEST_F(LeadOff, UndecodablePacketsGiveNaN) {
    ecp::EegData bad;
    bad.lead_off_chip = 1;
    for (std::uint32_t i = 0; i < 250; i += 2) {
        // 10 bytes instead of a full packet. Such packets still count towards the window, so 125
        // messages of two fill it.
        bad.sample_1 = ecp::EegSample{i, std::vector<std::uint8_t>(10, 1)};
        bad.sample_2 = ecp::EegSample{i + 1, std::vector<std::uint8_t>(10, 1)};
        ec::handle_impedance_data(bad);
    }
    const auto seen = windows();
    ASSERT_EQ(seen.size(), 1u);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_TRUE(std::isnan(seen[0].second[k])) << k;
    }
    EXPECT_TRUE(all_zero(seen[0].second, 8, 32));
    std::size_t errors = 0;
    for (const auto& r : capture.take()) {
        // The condition adds 0 or 1, so the sum counts matching records; one is expected for each
        // of the 250 packets.
        errors += r.level == ze_zidev_ivo::base::Level::Error && r.message == "Invalid data length: 10";
    }
    EXPECT_EQ(errors, 250u);
}

TEST_F(LeadOff, LoopVisitsTheChipsInTurn) {
    start(true, CUR_24UA, 2);
    Signal sig;
    // The second 1 covers the step from chip 4 back to chip 1.
    for (const std::int32_t chip : {1, 2, 3, 4, 1}) {
        // The chip before is no longer accepted once the switch was made.
        sig.feed(chip == 1 ? 4 : chip - 1, 250);
        EXPECT_TRUE(windows().empty()) << chip;
        sig.feed(chip, 250);
        const auto seen = windows();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, chip);
        const std::size_t offset = 8 * static_cast<std::size_t>(chip - 1);
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_EQ(seen[0].second[offset + k], -10.0f);
        }
        // Chips 1, 2, 3 and 4 give 2, 3, 4 and 1. The request repeats the frequency and current
        // given at the start.
        const std::uint8_t next = static_cast<std::uint8_t>(chip % 4 + 1);
        EXPECT_EQ(requests(), (std::vector<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>>{{next, 2, CUR_24UA}}));
    }
    // Five rounds of 500 samples: the ignored half of the last round is 2000 to 2249, so its
    // window begins at 2250.
    EXPECT_EQ(debug_lines().back(), "Chip1, offset:0, len: 250, seqNum from 2250 to 2499");
}

TEST_F(LeadOff, SwitchRenewsTheRestartAllowance) {
    start(true, CUR_6NA);
    Signal sig;
    // Chip 1 uses its restart; chip 2 has its own.
    ec::handle_impedance_data(stamped(1, {100, 101}));
    ec::handle_impedance_data(stamped(1, {3, 4}));
    sig.next_seq = 5;
    // With 3 and 4 kept after the restart, 248 more complete chip 1's window and move the check to
    // chip 2.
    sig.feed(1, 248);
    ASSERT_EQ(windows().size(), 1u);
    ec::handle_impedance_data(stamped(2, {100, 101}));
    ec::handle_impedance_data(stamped(2, {3, 4}));
    capture.take();
    Signal chip2;
    chip2.next_seq = 5;
    chip2.feed(2, 248);
    ASSERT_EQ(windows().size(), 1u);
    // Opening at 3 and not at 100 shows that chip 2 restarted as well. Its offset is 8 because its
    // channels follow chip 1's eight.
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"Chip2, offset:8, len: 250, seqNum from 3 to 252"}));
}

TEST_F(LeadOff, LoopWithoutCallbackAdvancesButRequestsNothing) {
    start(true, CUR_6NA);
    // The sink now answers false, which holds back the request but not the step to the next chip.
    SEEN.callback_set = false;
    Signal sig;
    sig.feed(1, 250);
    EXPECT_EQ(windows().size(), 1u);  // computed and offered
    EXPECT_TRUE(requests().empty());
    sig.feed(2, 250);
    EXPECT_EQ(windows().at(0).first, 2);
    EXPECT_TRUE(requests().empty());

    // No sink at all: the same.
    ec::set_imp_data_sink(nullptr);
    // Completes chip 3's window with nowhere to deliver it, and the check moves to chip 4. Chip
    // 3's data is therefore ignored once the sink is back.
    sig.feed(3, 250);
    ec::set_imp_data_sink(&sink);
    SEEN.callback_set = true;
    sig.feed(3, 250);
    EXPECT_TRUE(windows().empty());
    EXPECT_TRUE(requests().empty());
    sig.feed(4, 250);
    EXPECT_EQ(windows().at(0).first, 4);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(LeadOff, StartAfterALoopStoppedOnChip3) {
    start(true, CUR_6NA);
    Signal sig;
    sig.feed(1, 250);
    sig.feed(2, 250);
    EXPECT_EQ(windows().size(), 2u);
    // Stopped: the slot is empty, so a late window of chip 3 is computed but goes nowhere.
    SEEN.callback_set = false;
    sig.feed(3, 250);
    EXPECT_EQ(windows().size(), 1u);
    // Throws away the requests made after chips 1 and 2, so the last check sees the new start's
    // alone.
    requests();
    // The check has moved on to chip 4, so chip 1 is not accepted until a new start.
    sig.feed(1, 250);
    EXPECT_TRUE(windows().empty());
    SEEN.callback_set = true;
    start(true, CUR_6NA);
    // Chip 4 was next in the old loop; the start went back to chip 1, so this data is ignored.
    sig.feed(4, 250);
    EXPECT_TRUE(windows().empty());
    sig.feed(1, 250);
    const auto seen = windows();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 1);
    EXPECT_TRUE(all_zero(seen[0].second, 8, 32));  // the start zeroed chips 2 and 3
    EXPECT_EQ(requests(), (std::vector<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>>{{2, AC_31P2HZ, CUR_6NA}}));
}

TEST_F(LeadOff, StartAndClearEmptyTheWindows) {
    Signal sig;
    sig.feed(1, 200);
    // 200 and 200 would pass 250 if the start kept the old entries. The clear below is tried the
    // same way with 200 and 249.
    start(false, CUR_6NA);
    sig.feed(1, 200);
    EXPECT_TRUE(windows().empty());
    ec::clear_imp_eeg_buffers();
    sig.feed(1, 249);
    EXPECT_TRUE(windows().empty());
    sig.feed(1, 1);
    EXPECT_EQ(windows().size(), 1u);
}

TEST_F(LeadOff, StartBuildsTheChip1Request) {
    const auto request = ec::begin_lead_off_check({true, 2, CUR_24UA}, nullptr);
    ASSERT_TRUE(request.ok());
    const std::vector<std::uint8_t>& f = request.value().frame;
    // Two frames: stop acquisition (id a), then lead-off mode for chip 1 (id a + 1, returned).
    ASSERT_GT(f.size(), 19u);
    // Eleven bytes precede the payload, two follow it and f[6] holds its length, so the second
    // frame begins at this offset. The size check above keeps the read of f[6] in bounds.
    const std::size_t first_len = 11u + f[6] + 2u;
    const std::vector<std::uint8_t> second(f.begin() + static_cast<std::ptrdiff_t>(first_len), f.end());
    const std::uint32_t id = request.value().msg_id;
    std::vector<std::uint8_t> stop = with_id(id - 1);
    stop.insert(stop.end(), {0x1A, 0x02, 0x32, 0x00});
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 11, f.begin() + static_cast<std::ptrdiff_t>(first_len) - 2), stop);
    std::vector<std::uint8_t> lead_off = with_id(id);
    lead_off.insert(lead_off.end(), {0x1A, 0x10, 0x1A, 0x08, 0x08, 0x01, 0x10, 0x02, 0x18, 0x04, 0x28, 0x01, 0x32,
                                     0x02, 0x08, 0x01, 0x38, 0x02});
    EXPECT_EQ(std::vector<std::uint8_t>(second.begin() + 11, second.end() - 2), lead_off);
    // Without a sender a loop advances but requests nothing.
    Signal sig;
    sig.feed(1, 250);
    EXPECT_EQ(windows().size(), 1u);
    EXPECT_TRUE(requests().empty());
    // A window for chip 2 shows that the step was made although no request went out.
    sig.feed(2, 250);
    EXPECT_EQ(windows().size(), 1u);
}

TEST_F(LeadOff, DispatchHandsLeadOffDataOver) {
    Signal sig;
    // 63 messages of four give 252 samples; 62 would stop at 248, short of a window.
    for (int i = 0; i < 63; ++i) {
        ecp::MainApp m;
        m.eeg = ecp::EegAcqResponse{.data = sig.data(1)};
        ec::dispatch_message(ze_zidev_ivo::proto::ParsedMessage{std::move(m)});
    }
    EXPECT_EQ(windows().size(), 1u);
}

TEST_F(LeadOff, NoLockHeldAcrossSinkOrSender) {
    // The sink and the sender re-enter every lead-off operation; a lock still held would deadlock.
    start(true, CUR_6NA);
    Signal sig;
    {
        std::lock_guard lock(SEEN.mutex);
        SEEN.during_sink = [] {
            ec::clear_imp_eeg_buffers();
            ec::handle_impedance_data(stamped(2, {1, 2, 3, 4}));
            std::vector<double> x(16, 1.0);
            (void)dh::remove_env_noise(x, 0);
            (void)dh::apply_impendance_filter(x, 0);
        };
        // Starts a single-chip check from within the loop's own request, so the loop is over when
        // the sender returns.
        SEEN.during_send = [] { (void)ec::begin_lead_off_check({false, AC_31P2HZ, CUR_6NA}, nullptr); };
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Runs apart from the test's thread, so that a deadlock shows as a timeout and does not hang
    // the test.
    std::thread([&sig, &done] {
        sig.feed(1, 250);
        done.set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "a lead-off lock was held across the sink or the sender";
        // A stuck thread still refers to sig and done on this stack, so returning would destroy
        // objects in use. _Exit ends the process at once, without running destructors.
        std::_Exit(1);
    }
    EXPECT_EQ(requests().size(), 1u);
    // The sender's restart in single-chip mode took effect: chip 1 again.
    sig.feed(1, 250);
    EXPECT_EQ(windows().size(), 2u);
}

TEST_F(LeadOff, ConcurrentFeedersAndStarts) {
    // Two dispatch threads and a Python-like thread restarting the check: no lost window, no race
    // (run under the sanitizers).
    start(true, CUR_6NA);
    std::atomic<bool> stop{false};
    std::thread restarter([&] {
        while (!stop) {
            start(true, CUR_6NA);
            ec::clear_imp_eeg_buffers();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> feeders;
    for (int t = 0; t < 2; ++t) {
        // Each feeder owns its Signal, so the feeders share just the check itself and SEEN, which
        // has its own lock.
        feeders.emplace_back([] {
            Signal sig;
            for (int i = 0; i < 20; ++i) {
                for (const std::int32_t chip : {1, 2, 3, 4}) {
                    // A window takes at least five batches of 60, so it spans several rounds or
                    // both threads.
                    sig.feed(chip, 60);
                }
            }
        });
    }
    for (std::thread& f : feeders) {
        f.join();
    }
    // Set after the feeders are joined, so the restarts can overlap the whole feeding.
    stop = true;
    restarter.join();
    // Restarts make the number of windows unpredictable, so the check is that each reported chip
    // number lies in range.
    for (const auto& [chip, values] : windows()) {
        EXPECT_GE(chip, 1);
        EXPECT_LE(chip, 4);
    }
}
