// The lead-off check on the dispatch path:
//  1. one chip window: the time from handing over the message with the 250th packet to the
//     imp_data sink (decoding, eight channels through three sections each, the formula);
//  2. the dispatch throughput of ordinary EEG data on one thread while another thread's dispatch
//     task runs a loop check flat out, against the same without the check.
// bench/bench_leadoff.py compares the whole window path from Python with numpy + scipy.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "data_handler/filter_kv.hpp"
#include "eeg_cap/data.hpp"
#include "eeg_cap/dispatch.hpp"
#include "eeg_cap/leadoff.hpp"
#include "proto/eeg_cap/eeg_data.hpp"

namespace ec = ze_zidev_ivo::eeg_cap;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;
namespace pe = ze_zidev_ivo::proto::eeg_cap;
namespace zp = ze_zidev_ivo::proto;
using Clock = std::chrono::steady_clock;

namespace {

// Grows over the whole run and is never reset, so both benchmarks compare it with a value read
// beforehand.
std::atomic<std::uint64_t> SINK_CALLS{0};
// A plain, unsynchronised value: window_latency reads it on the thread that dispatched the
// message, after the callback has been counted.
Clock::time_point SINK_AT;

// Takes the time before anything else, so that the counter update is not part of the measured
// latency.
bool sink(std::uint8_t, const ec::ImpedanceValues&) noexcept {
    SINK_AT = Clock::now();
    SINK_CALLS.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Takes the place of a device link: it only counts the requests, so that window_latency can
// compare their number with the number of windows.
struct CountingSender final : ec::LeadOffConfigSender {
    std::atomic<std::uint64_t> requests{0};
    void send_lead_off_config(std::uint8_t, std::uint8_t, std::uint8_t) override { requests.fetch_add(1); }
};

void fail(const char* what) {
    std::fprintf(stderr, "bench_leadoff: %s\n", what);
    std::exit(1);
}

// A packet of 32 channels, each a 31.25 Hz sinusoid of its own amplitude plus 50 Hz mains.
std::vector<std::uint8_t> packet(std::size_t i) {
    // The factor 1e6 brings the scale to microvolts per count, the unit of the amplitudes below.
    const double uv_per_count = pe::eeg_count_scale(1) * 1e6;
    std::vector<std::uint8_t> p(pe::EEG_PACKET_LEN, 0);
    // At 250 packets per second the 31.25 Hz wave repeats every 8 packets and the 50 Hz wave every
    // 5.
    const double t = static_cast<double>(i) / 250.0;
    for (std::size_t ch = 0; ch < 32; ++ch) {
        const double uv = (100.0 + 20.0 * static_cast<double>(ch)) * std::sin(2 * std::numbers::pi * 31.25 * t) +
                          150.0 * std::sin(2 * std::numbers::pi * 50.0 * t);
        // Rounds to a signed count and keeps the low 24 bits of its two's complement: -1 becomes
        // 0xFFFFFF.
        const auto raw = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(uv / uv_per_count))) & 0xFFFFFFu;
        // Every eight channels take nine 3-byte groups, the first of which stays zero. Channel 0
        // goes to group 1, channel 7 to group 8, channel 8 to group 10 and channel 31 to group 35,
        // whose last byte is byte 107.
        const std::size_t g = (ch / 8) * 9 + 1 + ch % 8;
        // The most significant byte goes first.
        p[g * 3] = static_cast<std::uint8_t>(raw >> 16);
        p[g * 3 + 1] = static_cast<std::uint8_t>(raw >> 8);
        p[g * 3 + 2] = static_cast<std::uint8_t>(raw);
    }
    return p;
}

// Builds a message of consecutive packets numbered from seq. There are four slots, so samples must
// not exceed 4; slots beyond that number stay empty.
zp::ParsedMessage eeg_message(std::uint32_t seq, std::int32_t chip, std::size_t samples) {
    ecp::EegData d;
    d.lead_off_chip = chip;
    std::optional<ecp::EegSample>* slots[] = {&d.sample_1, &d.sample_2, &d.sample_3, &d.sample_4};
    // The packet index is the sequence number, so the waveform runs on without a break from one
    // message to the next.
    for (std::size_t k = 0; k < samples; ++k) {
        *slots[k] = ecp::EegSample{seq + static_cast<std::uint32_t>(k), packet(seq + k)};
    }
    ecp::MainApp m;
    m.eeg = ecp::EegAcqResponse{.data = std::move(d)};
    return zp::ParsedMessage{std::move(m)};
}

// One chip's window: 62 messages of four packets, one of one (249), then the timed one.
struct ChipWindowMessages {
    std::vector<zp::ParsedMessage> fill;
    zp::ParsedMessage last;
};

// Numbers the packets 0 to 248 in fill and 249 in last, so dispatching fill and then last gives
// one window in order.
ChipWindowMessages window_messages(std::int32_t chip) {
    ChipWindowMessages w{{}, eeg_message(249, chip, 1)};
    for (std::uint32_t s = 0; s < 248; s += 4) {
        w.fill.push_back(eeg_message(s, chip, 4));
    }
    // Packet 248 travels alone, which leaves exactly one packet for the timed message.
    w.fill.push_back(eeg_message(248, chip, 1));
    return w;
}

struct Spread {
    double min, median, max;
};

// Takes a copy because it sorts. The vector must not be empty; with an even count the median is
// the upper of the two middle values, index 200 of 400.
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

void window_latency() {
    constexpr int WINDOWS = 400;
    auto sender = std::make_shared<CountingSender>();
    if (!ec::begin_lead_off_check({true, 3, 1}, sender).ok()) {
        fail("start failed");
    }
    // All messages are built before the timing starts and are then reused, so the cost of the
    // sines stays out of the results.
    std::vector<ChipWindowMessages> chips;
    for (std::int32_t chip = 1; chip <= 4; ++chip) {
        chips.push_back(window_messages(chip));
    }
    std::vector<double> micros;
    for (int w = 0; w < WINDOWS; ++w) {
        // Chips take turns from 1 to 4: window 0 is for chip 1, window 5 for chip 2.
        const ChipWindowMessages& m = chips[static_cast<std::size_t>(w % 4)];
        for (const zp::ParsedMessage& msg : m.fill) {
            ec::dispatch_message(msg);
        }
        // Read after the fill messages, so that only a callback caused by the last message can
        // satisfy the check below.
        const std::uint64_t before = SINK_CALLS.load();
        const auto t0 = Clock::now();
        ec::dispatch_message(m.last);
        // The callback must have run by the time dispatch_message returns; otherwise SINK_AT would
        // still hold the time of an earlier window.
        if (SINK_CALLS.load() != before + 1) {
            fail("a full window gave no callback");
        }
        // The interval ends on entry to the sink, so whatever dispatch_message does after the
        // callback is not counted.
        micros.push_back(std::chrono::duration<double, std::micro>(SINK_AT - t0).count());
    }
    // The comparison is exact: 400 windows must give 400 requests, and a surplus fails just as a
    // shortage does.
    if (sender->requests.load() != WINDOWS) {
        fail("a loop window requested no next chip");
    }
    const Spread s = spread(micros);
    std::printf("chip window, 250th packet to callback: min %.1f us, median %.1f us, max %.1f us over %d windows "
                "(goal < 1000 us)\n",
                s.min, s.median, s.max, WINDOWS);
}

// Ordinary EEG messages per second on this thread; checks that every one was stored.
double ordinary_rate(const std::vector<zp::ParsedMessage>& messages) {
    ec::clear_eeg_buffer();
    const auto t0 = Clock::now();
    for (const zp::ParsedMessage& m : messages) {
        ec::dispatch_message(m);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Looks at the newest packet once the clock has stopped. Messages must be numbered from 0 in
    // steps of four: 100,000 of them end at sequence number 399,999.
    const auto newest = ec::take_eeg_packets(1, true);
    if (newest.entries.size() != 1 || newest.entries[0].seq_num != 4 * messages.size() - 1) {
        fail("ordinary messages were not all stored");
    }
    return static_cast<double>(messages.size()) / seconds;
}

// Each round measures the rate alone and then under load, so slow changes in machine speed affect
// both series alike.
void dispatch_during_check() {
    constexpr int ROUNDS = 9;
    constexpr std::uint32_t MESSAGES = 100000;
    std::vector<zp::ParsedMessage> ordinary;
    ordinary.reserve(MESSAGES);
    for (std::uint32_t i = 0; i < MESSAGES; ++i) {
        // Chip number 0 marks these as ordinary data, in contrast to the windows of chips 1 to 4.
        ordinary.push_back(eeg_message(4 * i, 0, 4));
    }
    std::vector<ChipWindowMessages> chips;
    for (std::int32_t chip = 1; chip <= 4; ++chip) {
        chips.push_back(window_messages(chip));
    }
    auto sender = std::make_shared<CountingSender>();

    std::vector<double> alone;
    std::vector<double> during;
    std::vector<double> windows_per_second;
    for (int r = 0; r < ROUNDS; ++r) {
        alone.push_back(ordinary_rate(ordinary));

        if (!ec::begin_lead_off_check({true, 3, 1}, sender).ok()) {
            fail("start failed");
        }
        std::atomic<bool> stop{false};
        std::atomic<bool> running{false};
        // The counter already holds the calls of window_latency and of earlier rounds, so this
        // round's windows are found by subtraction.
        const std::uint64_t calls_before = SINK_CALLS.load();
        std::thread check([&] {
            running = true;
            // The stop flag is tested only between windows, so a window once begun is fed in full.
            for (std::size_t w = 0; !stop.load(std::memory_order_relaxed); ++w) {
                const ChipWindowMessages& m = chips[w % 4];
                for (const zp::ParsedMessage& msg : m.fill) {
                    ec::dispatch_message(msg);
                }
                ec::dispatch_message(m.last);
            }
        });
        // Waits until the other thread is really running, so that the measurement does not begin
        // without its load.
        while (!running) {
            std::this_thread::yield();
        }
        const auto t0 = Clock::now();
        during.push_back(ordinary_rate(ordinary));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        stop = true;
        // The join comes before the count is read, so the number is final, and before stop and
        // running, which the thread uses by reference, go out of scope.
        check.join();
        const std::uint64_t windows = SINK_CALLS.load() - calls_before;
        // Without a finished window the rate just measured would say nothing about the cost of a
        // check.
        if (windows == 0) {
            fail("the loop check computed no window");
        }
        windows_per_second.push_back(static_cast<double>(windows) / seconds);
    }
    const Spread a = spread(alone);
    const Spread d = spread(during);
    const Spread w = spread(windows_per_second);
    std::printf("ordinary EEG dispatch, 4-sample messages per second (min / median / max over %d rounds):\n", ROUNDS);
    std::printf("  without a check   %9.0f / %9.0f / %9.0f\n", a.min, a.median, a.max);
    std::printf("  during a loop     %9.0f / %9.0f / %9.0f   (check on another thread: %.0f / %.0f / %.0f windows/s)\n",
                d.min, d.median, d.max, w.min, w.median, w.max);
    // Divides the median of one series by that of the other; it is not the median of the per-round
    // ratios.
    std::printf("  ratio during / without (medians) %.3f (goal >= 0.90)\n", d.median / a.median);
}

}  // namespace

int main() {
    // The sink has to be in place before the first window completes, since window_latency fails
    // without a callback.
    ec::set_imp_data_sink(&sink);
    ec::set_eeg_buffer_len(1000);
    window_latency();
    dispatch_during_check();
    return 0;
}
