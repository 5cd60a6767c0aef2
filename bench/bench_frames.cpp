// CRC-16/MODBUS and the word CRC against their tables, the frame parser on a long stream of
// typical EEG-data frames (four samples each) fed in 4 KiB chunks with one subscribed receiver,
// and the same bytes into the EEG buffer with the dispatch task on a run-time thread. Each round
// checks the frames or samples it produced; min, median and max over the rounds are printed.
// bench/bench_frames.py compares the parser with a Python reference in one process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "eeg_cap/data.hpp"
#include "eeg_cap/dispatch.hpp"
#include "proto/schema/codec.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "runtime/runtime.hpp"
#include "utils/crc/crc.hpp"

namespace zp = ze_zidev_ivo::proto;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;
using Clock = std::chrono::steady_clock;

namespace {

std::uint16_t crc16_byte_table(std::span<const std::uint8_t> data) {
    static const auto TABLE = [] {
        std::array<std::uint16_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint16_t c = static_cast<std::uint16_t>(i);
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : static_cast<std::uint16_t>(c >> 1);
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : data) {
        crc = static_cast<std::uint16_t>((crc >> 8) ^ TABLE[(crc ^ b) & 0xff]);
    }
    return crc;
}

// Seconds of each round, sorted.
template <typename F>
std::vector<double> rounds(int reps, F&& f) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        f();
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t;
}

// Rates of work/second for the slowest, median and fastest round.
void print_spread(const char* what, double work, const std::vector<double>& t, const char* unit) {
    std::printf("  %-34s min %12.0f  median %12.0f  max %12.0f %s\n", what, work / t.back(), work / t[t.size() / 2],
                work / t.front(), unit);
}

volatile std::uint32_t SINK;
constexpr int ROUNDS = 9;

}  // namespace

int main() {
    std::mt19937 rng(1);
    // CRC over frame-sized pieces, as the parser uses it.
    std::vector<std::uint8_t> data(1 << 22);
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(rng());
    }
    constexpr std::size_t PIECE = 477;
    auto run_crc = [&](auto crc) {
        std::uint32_t acc = 0;
        for (std::size_t off = 0; off + PIECE <= data.size(); off += PIECE) {
            acc += crc(std::span(data).subspan(off, PIECE));
        }
        SINK = acc;
    };
    const double mb = static_cast<double>(data.size()) / 1e6;
    const auto t_table = rounds(ROUNDS, [&] { run_crc(crc16_byte_table); });
    const auto t_sliced = rounds(ROUNDS, [&] { run_crc(ze_zidev_ivo::utils::crc16_modbus_table); });
    const auto t_fast = rounds(ROUNDS, [&] { run_crc(ze_zidev_ivo::utils::crc16_modbus); });
    std::printf("crc16_modbus over %zu-byte pieces (%s):\n", PIECE,
                ze_zidev_ivo::utils::crc_uses_clmul() ? "carry-less folding" : "no carry-less multiply: tables");
    print_spread("byte table", mb, t_table, "MB/s");
    print_spread("sliced tables", mb, t_sliced, "MB/s");
    print_spread("crc16_modbus", mb, t_fast, "MB/s");
    std::printf("  median ratios: %.2fx the byte table, %.2fx the sliced tables\n",
                t_table[t_table.size() / 2] / t_fast[t_fast.size() / 2],
                t_sliced[t_sliced.size() / 2] / t_fast[t_fast.size() / 2]);
    auto run_crc32 = [&](auto crc) {
        std::uint32_t acc = 0;
        for (std::size_t off = 0; off + 480 <= data.size(); off += 480) {
            acc += crc(std::span(data).subspan(off, 480));
        }
        SINK = acc;
    };
    const auto t32_table = rounds(ROUNDS, [&] { run_crc32(ze_zidev_ivo::utils::crc32_words_table); });
    const auto t32_fast = rounds(ROUNDS, [&] { run_crc32(ze_zidev_ivo::utils::crc32_words); });
    std::printf("crc32_words over 480-byte pieces:\n");
    print_spread("table", mb, t32_table, "MB/s");
    print_spread("crc32_words", mb, t32_fast, "MB/s");
    std::printf("  median ratio %.2fx\n", t32_table[t32_table.size() / 2] / t32_fast[t32_fast.size() / 2]);

    // A stream of EEG-data frames.
    std::vector<std::uint8_t> stream;
    std::size_t frames = 0;
    const auto& builder = zp::eeg_cap_msg_builder();
    while (stream.size() < (8u << 20)) {
        ecp::MainApp m;
        m.msg_id = static_cast<std::uint32_t>(frames + 1);
        auto& d = m.eeg.emplace().data.emplace();
        for (auto* s : {&d.sample_1, &d.sample_2, &d.sample_3, &d.sample_4}) {
            auto& sample = s->emplace();
            sample.timestamp = static_cast<std::uint32_t>(4 * frames + 1);
            sample.data.resize(108);
            for (auto& b : sample.data) {
                b = static_cast<std::uint8_t>(rng());
            }
        }
        d.freq = 1;
        d.gain = 7;
        const auto frame = zp::build_frame(builder, zp::encode_to_vec(m), 2).value();
        // Reply direction: MCU -> APP.
        std::vector<std::uint8_t> f = frame;
        f[8] = 0;
        f[9] = 2;
        const std::uint16_t crc = ze_zidev_ivo::utils::crc16_modbus(std::span(f).first(f.size() - 2));
        f[f.size() - 2] = static_cast<std::uint8_t>(crc);
        f[f.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
        stream.insert(stream.end(), f.begin(), f.end());
        ++frames;
    }
    // One parser for every round: the first pass fills the channel's slots (steady state of a long
    // stream, where each message replaces one 16,384 messages older); the timed rounds follow.
    // Made first so that it outlives the parser, whose end ends the dispatch task.
    ze_zidev_ivo::runtime::Runtime runtime(2);
    zp::MessageParser parser("bench", zp::MsgType::Zorven);
    auto rx = parser.subscribe();
    std::size_t received = 0;
    auto pass = [&] {
        received = 0;
        for (std::size_t off = 0; off < stream.size(); off += 4096) {
            parser.receive_data(std::span(stream).subspan(off, std::min<std::size_t>(4096, stream.size() - off)));
            while (rx.try_recv().ok()) {
                ++received;
            }
        }
        if (received != frames) {
            std::printf("parser lost frames: %zu of %zu\n", received, frames);
            std::exit(1);
        }
    };
    pass();
    const auto t_parse = rounds(ROUNDS, pass);
    std::printf("parser, %zu frames of %zu bytes in 4 KiB chunks (goal: median >= 1000 MB/s):\n", frames,
                stream.size() / frames);
    print_spread("frames", static_cast<double>(frames), t_parse, "frames/s");
    print_spread("bytes", static_cast<double>(stream.size()) / 1e6, t_parse, "MB/s");

    // Bytes into the EEG buffer: the parser on this thread, the dispatch task on a run-time thread.
    namespace ec = ze_zidev_ivo::eeg_cap;
    const std::size_t samples = 4 * frames;
    ec::set_eeg_buffer_len(samples);
    std::atomic<bool> done{false};
    runtime.spawn([](zp::MessageReceiver r, std::atomic<bool>& finished) -> asio::awaitable<void> {
        co_await ec::message_dispatch_task(std::move(r));
        finished = true;
    }(parser.subscribe(), done));
    auto into_buffer = [&] {
        ec::clear_eeg_buffer();
        for (std::size_t off = 0; off < stream.size(); off += 4096) {
            parser.receive_data(std::span(stream).subspan(off, std::min<std::size_t>(4096, stream.size() - off)));
            while (rx.try_recv().ok()) {
            }
        }
        const auto limit = Clock::now() + std::chrono::seconds(30);
        while (ec::eeg_buffer_size() < samples) {
            if (Clock::now() > limit) {
                std::printf("dispatch stored %zu of %zu samples\n", ec::eeg_buffer_size(), samples);
                std::exit(1);
            }
            std::this_thread::yield();
        }
    };
    into_buffer();
    const auto t_store = rounds(ROUNDS, into_buffer);
    std::printf("bytes -> EEG buffer, dispatch on its own thread (goal: median >= 4,000,000 samples/s):\n");
    print_spread("samples", static_cast<double>(samples), t_store, "samples/s");
    return 0;
}
