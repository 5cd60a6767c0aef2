/*
 * Checks the decoder that turns a fixed-length packet of 3-byte signed counts into 32 microvolt
 * values. Most tests build a packet, run it through a local wrapper that gives an empty vector on
 * rejection, and compare with literals or an independent formula. They cover scaling, gain codes,
 * channel order and the log record written for a wrong length.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "proto/eeg_cap/eeg_data.hpp"
#include "record_capture.hpp"

namespace pe = ze_zidev_ivo::proto::eeg_cap;
using ze_test::RecordCapture;

namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::proto::eeg_cap::msg_builder";

// The rest of the packet is zero, so a nonzero output can come only from these three bytes. The
// offset is not checked: offset + 3 must not exceed EEG_PACKET_LEN.
std::vector<std::uint8_t> packet_with(std::size_t offset, std::array<std::uint8_t, 3> bytes) {
    std::vector<std::uint8_t> p(pe::EEG_PACKET_LEN, 0);
    std::memcpy(p.data() + offset, bytes.data(), 3);
    return p;
}

// Independent reference: count * 9e6 / (factor * 2^24), from exact integer arithmetic.
double reference_uv(std::int32_t count, double factor) {
    // No step rounds for the factors used here: 9/6 is 1.5, 9/24 is 0.375, dividing by 2^24 only
    // moves the exponent, and the product with 1e6 fits in a double's 53 bits. That is why the
    // tests can compare with EXPECT_EQ instead of a tolerance.
    return (static_cast<double>(count) * 9.0 / factor / 16777216.0) * 1e6;
}

// The 32 values of a good packet, none for a packet of the wrong length.
std::vector<double> decode(std::span<const std::uint8_t> data, std::int32_t gain) {
    // Left uninitialised, so it is read only after the decoder has returned true.
    std::array<double, pe::EEG_CHANNELS> values;
    if (!pe::decode_eeg_packet(data, gain, values)) {
        return {};
    }
    return std::vector<double>(values.begin(), values.end());
}

}  // namespace

TEST(ParseEegData, KnownCountsAtGain1) {
    struct Case {
        std::array<std::uint8_t, 3> bytes;
        double expected;
    };
    // The extremes of a 24-bit two's complement count: 0x7fffff is 8388607 and 0x800000 is
    // -8388608, which at factor 1 gives exactly -4500000. One count is about 0.536 microvolts.
    const Case cases[] = {
        {{0x7f, 0xff, 0xff}, 4499999.463558197},
        {{0x80, 0x00, 0x00}, -4500000.0},
        {{0x00, 0x00, 0x01}, 0.5364418029785156},
        {{0xff, 0xff, 0xff}, -0.5364418029785156},
        {{0x00, 0x00, 0x00}, 0.0},
    };
    for (const Case& c : cases) {
        // Offset 3 is the first channel group, since bytes 0 to 2 hold a status group.
        const auto v = decode(packet_with(3, c.bytes), 1);
        ASSERT_EQ(v.size(), 32u);
        EXPECT_EQ(v[0], c.expected);
        for (std::size_t i = 1; i < 32; ++i) {
            EXPECT_EQ(v[i], 0.0);
        }
    }
}

TEST(ParseEegData, GainTable) {
    struct Case {
        std::int32_t gain;
        double factor;
    };
    // Codes outside 1..7 take factor 6, like GAIN_6.
    const Case cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 6}, {5, 8}, {6, 12}, {7, 24},
                          {0, 6}, {8, 6}, {-1, 6}, {1000, 6}, {INT32_MIN, 6}};
    // A fixed seed gives the same packet on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> packet(pe::EEG_PACKET_LEN);
    for (auto& b : packet) {
        b = static_cast<std::uint8_t>(rng());
    }
    for (const Case& c : cases) {
        const auto v = decode(packet, c.gain);
        ASSERT_EQ(v.size(), 32u) << c.gain;
        for (std::size_t i = 0; i < 32; ++i) {
            // One status group precedes every eight channels and must be stepped over: index 0 is
            // group 1, 7 is group 8, 8 is group 10 and 31 is group 35, which ends at byte 107.
            const std::size_t group = i + i / 8 + 1;
            const std::uint8_t* b = packet.data() + 3 * group;
            std::int32_t count = (b[0] << 16) | (b[1] << 8) | b[2];
            // Sign extension from 24 bits: 0xffffff is 16777215, less 16777216 gives -1.
            if (count >= 0x800000) {
                count -= 0x1000000;
            }
            EXPECT_EQ(v[i], reference_uv(count, c.factor)) << "gain " << c.gain << " index " << i;
        }
    }
    EXPECT_EQ(pe::eeg_count_scale(7) * 24.0, pe::eeg_count_scale(1));
}

TEST(ParseEegData, ChipMajorOrderAndStatusGroupsIgnored) {
    struct Case {
        std::size_t offset;
        std::size_t index;
    };
    // Offsets follow 3 * (i + i / 8 + 1), so index 16 lies at 3 * 19 = 57. The rows take the first
    // channel of each block of eight and the last one of the first and final blocks.
    const Case cases[] = {{3, 0}, {30, 8}, {105, 31}, {57, 16}, {84, 24}, {24, 7}};
    for (const Case& c : cases) {
        const auto v = decode(packet_with(c.offset, {0, 0, 1}), 1);
        ASSERT_EQ(v.size(), 32u);
        for (std::size_t i = 0; i < 32; ++i) {
            EXPECT_EQ(v[i], i == c.index ? 0.5364418029785156 : 0.0) << c.offset << " " << i;
        }
    }
    std::vector<std::uint8_t> p(pe::EEG_PACKET_LEN, 0x12);
    const auto base = decode(p, 3);
    // Status groups start 27 bytes apart: three status bytes, then eight channels of three.
    // Overwriting them must leave the values as they were.
    for (std::size_t status : {0u, 27u, 54u, 81u}) {
        for (std::size_t k = 0; k < 3; ++k) {
            p[status + k] = 0xa5;
        }
    }
    EXPECT_EQ(decode(p, 3), base);
}

TEST(ParseEegData, WrongLengthsGiveEmptyAndOneRecord) {
    RecordCapture capture;
    // The length must match exactly: 107 is too short, and longer input such as 111 or 216 is
    // rejected too, not cut to the first packet.
    for (std::size_t len : {0u, 107u, 111u, 3u, 216u}) {
        const std::vector<std::uint8_t> data(len, 1);
        EXPECT_TRUE(decode(data, 1).empty()) << len;
        // Taken on every turn, so the count of one covers this length alone.
        const auto records = capture.take();
        ASSERT_EQ(records.size(), 1u) << len;
        EXPECT_EQ(records[0].level, ze_zidev_ivo::base::Level::Error);
        EXPECT_EQ(records[0].target, TARGET);
        EXPECT_EQ(records[0].message, "Invalid data length: " + std::to_string(len));
    }
    const std::vector<std::uint8_t> zeros(pe::EEG_PACKET_LEN, 0);
    EXPECT_EQ(decode(zeros, 0), std::vector<double>(32, 0.0));
    // A good packet logs nothing, even with gain code 0, which falls back to factor 6.
    EXPECT_TRUE(capture.take().empty());
}
