#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "frame_forge.hpp"
#include "utils/crc.hpp"

namespace zu = ze_zidev_ivo::utils;

namespace {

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
        for (std::size_t len = 0; len + offset <= buf.size(); len += (len < 70 ? 1 : 37)) {
            std::span<const std::uint8_t> s(buf.data() + offset, len);
            ASSERT_EQ(zu::crc16_modbus(s), ze_test::forge_crc16(s)) << "offset " << offset << " len " << len;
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
        EXPECT_EQ(zu::crc32_words(buf), ze_test::forge_crc32_words(buf)) << len;
    }
}
