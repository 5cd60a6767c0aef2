/*
 * Checks the text forms the log uses: byte lists in decimal and in two-digit hex, and quoted
 * strings with their escapes.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/text.hpp"

namespace zb = ze_zidev_ivo::base;

TEST(TextForms, ByteLists) {
    const std::array<std::uint8_t, 3> bytes{1, 2, 255};
    EXPECT_EQ(fmt::format("{}", zb::BytesDec{bytes}), "[1, 2, 255]");
    const std::array<std::uint8_t, 2> hex{0x4b, 0x0a};
    EXPECT_EQ(fmt::format("{}", zb::BytesHex{hex}), "[4b, 0a]");
    EXPECT_EQ(fmt::format("{}", zb::BytesDec{}), "[]");
    EXPECT_EQ(fmt::format("{}", zb::BytesHex{}), "[]");
}

TEST(TextForms, QuotedStrings) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"a\"b", R"("a\"b")"},
        {"back\\slash", R"("back\\slash")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("\0", 1), R"("\0")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("{}", zb::Quoted{c.in}), c.out) << c.in;
    }
}
