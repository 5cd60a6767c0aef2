/*
 * Checks that lossy decoding keeps valid UTF-8 and puts one replacement character in place of each
 * maximal broken piece.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace {

namespace base = ze_zidev_ivo::base;
using Bytes = std::vector<std::uint8_t>;

// Shows a failing input as bytes, since most of the inputs are no valid text.
std::string hex(const Bytes& b) {
    std::string s;
    base::append_bytes_hex(s, b);
    return s;
}

TEST(Utf8Lossy, MaximalSubpartsBecomeOneReplacementEach) {
    struct Case {
        Bytes in;
        std::string out;
    };
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string R = "\xEF\xBF\xBD";
    // In F0 9F 98 'a' the first three bytes are a good start cut short, so they give one R and the
    // letter survives. In E0 80 AF the 80 cannot follow E0, so all three bytes fail singly and
    // give three.
    const Case cases[] = {
        {{}, ""},
        {{'a', 0, 'b'}, std::string("a\0b", 3)},
        {{0x80}, R},
        {{0xC0, 0xAF}, R + R},           // overlong lead
        {{0xE0, 0x80, 0xAF}, R + R + R},  // E0 needs A0..BF
        {{0xE1, 0x80}, R},                // truncated, one maximal subpart
        {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
        {{0xF0, 0x9F, 0x98, 'a'}, R + "a"},
        {{0xF4, 0x90, 0x80, 0x80}, R + R + R + R},  // above U+10FFFF
        {{0xED, 0xA0, 0x80}, R + R + R},            // surrogate
        {{0xF5}, R},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::utf8_lossy(c.in), c.out) << hex(c.in);
    }
}

}  // namespace
