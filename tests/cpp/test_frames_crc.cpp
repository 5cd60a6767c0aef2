/*
 * Checks the two checksum functions and the table of frame header forms. Slow bit-by-bit functions
 * act as the reference: the library's default functions are compared with them on short and
 * shifted inputs, then with the library's own table variants over a longer run of lengths. The
 * random inputs come from fixed seeds, so a reported offset and length lead back to the same
 * bytes. The header test stands apart and walks one row per message type.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "proto/enums.hpp"
#include "utils/crc.hpp"

namespace zp = ze_zidev_ivo::proto;
namespace zu = ze_zidev_ivo::utils;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Bit-at-a-time forms straight from the definitions, independent of the tables.
std::uint16_t crc16_bitwise(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) {
            // Low bit first, so the polynomial 0x8005 appears reversed as 0xA001. For a first byte
            // of 0x31, 0xFFFF becomes 0xFFCE; its low bit is 0, giving 0x7FE7, whose low bit is 1,
            // giving 0x3FF3 ^ 0xA001 = 0x9FF2.
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// CRC-32/MPEG-2 over the bytes with each group of four reversed.
std::uint32_t crc32_mpeg2_reversed_groups(std::span<const std::uint8_t> data) {
    std::uint32_t crc = 0xFFFFFFFF;
    // Stops at the last whole group: 1001 bytes give 250 groups and leave one byte out, and fewer
    // than four bytes return the start value.
    for (std::size_t w = 0; w + 4 <= data.size(); w += 4) {
        // Index 3 goes in first, so "1234" is fed as 4, 3, 2, 1: a little-endian word taken from
        // its most significant byte.
        for (int i = 3; i >= 0; --i) {
            crc ^= static_cast<std::uint32_t>(data[w + i]) << 24;
            for (int k = 0; k < 8; ++k) {
                crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
            }
        }
    }
    return crc;
}

}  // namespace

TEST(FramesCrc, CheckValues) {
    // Fixed values catch a mistake that the library and the bitwise reference might share, which a
    // comparison of the two would not show.
    EXPECT_EQ(zu::crc16_modbus(bytes("123456789")), 0x4B37);
    EXPECT_EQ(zu::crc16_modbus({}), 0xFFFF);
    EXPECT_EQ(zu::crc32_words({}), 0xFFFFFFFFu);
    EXPECT_EQ(zu::crc32_words(bytes("12345678")), 0xFEFC54F9u);
    EXPECT_EQ(zu::crc32_words(bytes("123")), 0xFFFFFFFFu);       // fewer than one word
    EXPECT_EQ(zu::crc32_words(bytes("12345678ab")), 0xFEFC54F9u);  // trailing bytes not covered
}

TEST(FramesCrc, SlicedCrc16MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> buf(600);
    for (auto& b : buf) {
        b = static_cast<std::uint8_t>(rng());
    }
    for (std::size_t offset = 0; offset < 8; ++offset) {
        // Eight consecutive starts reach each position relative to an 8-byte boundary. Lengths go
        // one by one up to 70, then in steps of 37 up to 588.
        for (std::size_t len = 0; len + offset <= buf.size(); len += (len < 70 ? 1 : 37)) {
            std::span<const std::uint8_t> s(buf.data() + offset, len);
            ASSERT_EQ(zu::crc16_modbus(s), crc16_bitwise(s)) << "offset " << offset << " len " << len;
        }
    }
}

TEST(FramesCrc, Crc32WordsIsMpeg2OverReversedGroups) {
    std::mt19937 rng(11);
    for (std::size_t len : {4u, 8u, 12u, 16u, 64u, 1000u, 1001u, 1003u}) {
        std::vector<std::uint8_t> buf(len);
        for (auto& b : buf) {
            b = static_cast<std::uint8_t>(rng());
        }
        EXPECT_EQ(zu::crc32_words(buf), crc32_mpeg2_reversed_groups(buf)) << len;
    }
}

// The folding path against the table path, which the bitwise definitions above pin down.
TEST(FramesCrc, FastPathsMatchTheTablesAtEveryLengthAndAlignment) {
    if (!zu::crc_uses_clmul()) {
        GTEST_LOG_(INFO) << "no carry-less multiplication on this CPU: the tables serve both";
    }
    std::mt19937 rng(13);
    // The 16 spare bytes leave room for the largest offset: 15 + 3000 stays within 3016.
    std::vector<std::uint8_t> buf(3000 + 16);
    for (auto& b : buf) {
        b = static_cast<std::uint8_t>(rng());
    }
    for (std::size_t offset : {0u, 1u, 3u, 7u, 8u, 15u}) {
        for (std::size_t len = 0; len <= 3000; ++len) {
            const std::span<const std::uint8_t> s(buf.data() + offset, len);
            ASSERT_EQ(zu::crc16_modbus(s), zu::crc16_modbus_table(s)) << "offset " << offset << " len " << len;
            ASSERT_EQ(zu::crc32_words(s), zu::crc32_words_table(s)) << "offset " << offset << " len " << len;
        }
    }
    // Runs of ones and zeros reach every bit of the folding constants.
    for (std::uint8_t fill : {0x00, 0xFF, 0x80, 0x01}) {
        const std::vector<std::uint8_t> same(1500, fill);
        for (std::size_t len : {32u, 63u, 64u, 127u, 128u, 129u, 1500u}) {
            const std::span<const std::uint8_t> s(same.data(), len);
            EXPECT_EQ(zu::crc16_modbus(s), crc16_bitwise(s)) << int(fill) << " " << len;
            EXPECT_EQ(zu::crc32_words(s), crc32_mpeg2_reversed_groups(s)) << int(fill) << " " << len;
        }
    }
}

TEST(FramesLayout, HeaderFormOfEveryFamily) {
    using T = zp::MsgType;
    struct Case {
        T type;
        std::string_view name;
        std::uint8_t version;
        std::vector<std::uint8_t> prefix;
        std::size_t header_len;
    };
    // Version 2 prefixes end in a fixed 1 after the type code, version 1 prefixes end at the code.
    // Zorven is written out by hand because its version 2 prefix lacks that 1 and its header is 11
    // bytes, not 12.
    auto v2 = [](std::uint8_t tt) { return std::vector<std::uint8_t>{'K', 'L', 'V', 'R', 2, tt, 1}; };
    auto v1 = [](std::uint8_t tt) { return std::vector<std::uint8_t>{'K', 'L', 'V', 'R', 1, tt}; };
    const Case cases[] = {
        {T::Vardel, "Vardel", 0, {'K', 'L', 'V', 'R', 0, 0}, 0},
        {T::Pellix, "Pellix", 1, v1(1), 8},
        {T::Dovrin, "Dovrin", 2, v2(2), 12},
        {T::Tarnel, "Tarnel", 1, v1(3), 8},
        {T::TarnelV1_5, "TarnelV1_5", 1, v1(4), 8},
        {T::Quesh, "Quesh", 1, v1(5), 8},
        {T::QueshV2, "QueshV2", 1, v1(6), 8},
        {T::Sefa, "Sefa", 2, v2(7), 12},
        {T::KOS, "KOS", 2, v2(8), 12},
        {T::Wintal, "Wintal", 2, v2(9), 12},
        {T::Hemra, "Hemra", 0, {'K', 'v', 'L', 'P'}, 8},
        {T::Zorven, "Zorven", 2, {'K', 'L', 'V', 'R', 2, 11}, 11},
        {T::Yat, "Yat", 2, v2(12), 12},
        {T::Nubo, "Nubo", 2, v2(13), 12},
        {T::Gavrel, "Gavrel", 2, v2(15), 12},
        {T::Iskel, "Iskel", 2, v2(16), 12},
    };
    // A message type added to the library without a row here fails at this point.
    ASSERT_EQ(std::size(cases), zp::ALL_MSG_TYPES.size());
    for (const auto& c : cases) {
        const auto form = zp::header_form(c.type);
        const auto pre = form.header_prefix();
        EXPECT_EQ(zp::msg_type_name(c.type), c.name);
        EXPECT_EQ(fmt::format("{:?}", c.type), c.name);
        EXPECT_EQ(form.header_version, c.version) << c.name;
        EXPECT_EQ(std::vector<std::uint8_t>(pre.begin(), pre.end()), c.prefix) << c.name;
        EXPECT_EQ(form.header_len, c.header_len) << c.name;
        EXPECT_EQ(zp::msg_type_from_code(static_cast<std::uint8_t>(c.type)), c.type);
    }
    // The type codes in the prefixes above skip 14 and end at 16, so these must give no type.
    EXPECT_FALSE(zp::msg_type_from_code(14));
    EXPECT_FALSE(zp::msg_type_from_code(17));
    EXPECT_FALSE(zp::msg_type_from_code(255));
}
