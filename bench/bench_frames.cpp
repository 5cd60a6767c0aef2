// CRC-16/MODBUS against a byte-at-a-time table, and the frame parser on a long stream of typical
// EEG-data frames (four samples each) fed in 4 KiB chunks with one subscribed receiver.
// bench/bench_frames.py compares the parser with a Python reference in one process.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "proto/codec.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "utils/crc.hpp"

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

template <typename F>
double best_seconds(int reps, F&& f) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

volatile std::uint32_t SINK;
constexpr std::size_t REPS = 5;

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
    const double t_table = best_seconds(5, [&] { run_crc(crc16_byte_table); });
    const double t_sliced = best_seconds(5, [&] { run_crc(ze_zidev_ivo::utils::crc16_modbus_table); });
    const double t_fast = best_seconds(5, [&] { run_crc(ze_zidev_ivo::utils::crc16_modbus); });
    const double mb = static_cast<double>(data.size()) / 1e6;
    std::printf("crc16_modbus over %zu-byte pieces: byte table %.0f MB/s, sliced tables %.0f MB/s, %s %.0f MB/s "
                "(%.2fx the byte table, %.2fx the sliced tables)\n",
                PIECE, mb / t_table, mb / t_sliced,
                ze_zidev_ivo::utils::crc_uses_clmul() ? "carry-less folding" : "default (tables)", mb / t_fast,
                t_table / t_fast, t_sliced / t_fast);
    auto run_crc32 = [&](auto crc) {
        std::uint32_t acc = 0;
        for (std::size_t off = 0; off + 480 <= data.size(); off += 480) {
            acc += crc(std::span(data).subspan(off, 480));
        }
        SINK = acc;
    };
    const double t32_table = best_seconds(5, [&] { run_crc32(ze_zidev_ivo::utils::crc32_words_table); });
    const double t32_fast = best_seconds(5, [&] { run_crc32(ze_zidev_ivo::utils::crc32_words); });
    std::printf("crc32_words over 480-byte pieces: table %.0f MB/s, default %.0f MB/s (%.2fx)\n", mb / t32_table,
                mb / t32_fast, t32_table / t32_fast);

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
    // One parser for every pass: the first fills the channel's slots (steady state of a long
    // stream, where each message replaces one 16,384 messages older); the timed passes follow.
    zp::MessageParser parser("bench", zp::MsgType::Zorven);
    auto rx = parser.subscribe();
    std::size_t received = 0;
    auto pass = [&] {
        for (std::size_t off = 0; off < stream.size(); off += 4096) {
            parser.receive_data(std::span(stream).subspan(off, std::min<std::size_t>(4096, stream.size() - off)));
            while (rx.try_recv().ok()) {
                ++received;
            }
        }
    };
    pass();
    const double t_parse = best_seconds(REPS - 1, pass);
    if (received != REPS * frames) {
        std::printf("parser lost frames: %zu of %zu\n", received, REPS * frames);
        return 1;
    }
    std::printf("parser: %zu frames of %zu bytes in 4 KiB chunks: %.0f frames/s, %.0f MB/s (goal >= 500 MB/s)\n",
                frames, stream.size() / frames, static_cast<double>(frames) / t_parse,
                static_cast<double>(stream.size()) / 1e6 / t_parse);
    return 0;
}
