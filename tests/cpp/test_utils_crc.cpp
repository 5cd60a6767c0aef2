/*
 * Holds the CRC-16 and CRC-32 routines to fixed values first, then to the forge functions in
 * ze_test, which serve as the reference, and last to their own table variants on inputs of up to
 * 3000 bytes. Because the same entry points meet both the reference and the tables, a mismatch in
 * one test but not the other narrows down which side is off. The random buffers come from fixed
 * seeds, so a failing offset and length can be reproduced.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "frame_forge.hpp"
#include "utils/crc/crc.hpp"

namespace zu = ze_zidev_ivo::utils;

namespace {

// The view leaves out the literal's terminating zero, so "123456789" gives nine bytes, not ten.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(FramesCrc, CheckValues) {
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
        // Lengths go one by one from 0 to 70, then in steps of 37: 107, 144 and so on up to 588.
        // Eight offsets cover each start address modulo 8.
        for (std::size_t len = 0; len + offset <= buf.size(); len += (len < 70 ? 1 : 37)) {
            std::span<const std::uint8_t> s(buf.data() + offset, len);
            ASSERT_EQ(zu::crc16_modbus(s), ze_test::forge_crc16(s)) << "offset " << offset << " len " << len;
        }
    }
}

TEST(FramesCrc, Crc32WordsIsMpeg2OverReversedGroups) {
    std::mt19937 rng(11);
    // 1001 and 1003 leave one and three bytes after 250 whole words, which both sides must treat
    // alike.
    for (std::size_t len : {4u, 8u, 12u, 16u, 64u, 1000u, 1001u, 1003u}) {
        std::vector<std::uint8_t> buf(len);
        for (auto& b : buf) {
            b = static_cast<std::uint8_t>(rng());
        }
        EXPECT_EQ(zu::crc32_words(buf), ze_test::forge_crc32_words(buf)) << len;
    }
}

// The folding path against the table path, which the bitwise definitions above pin down.
TEST(FramesCrc, FastPathsMatchTheTablesAtEveryLengthAndAlignment) {
    if (!zu::crc_uses_clmul()) {
        GTEST_LOG_(INFO) << "no carry-less multiplication on this CPU: the tables serve both";
    }
    std::mt19937 rng(13);
    // Room for the largest offset, 15, plus 3000 bytes.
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
            EXPECT_EQ(zu::crc16_modbus(s), ze_test::forge_crc16(s)) << int(fill) << " " << len;
            EXPECT_EQ(zu::crc32_words(s), ze_test::forge_crc32_words(s)) << int(fill) << " " << len;
        }
    }
}
