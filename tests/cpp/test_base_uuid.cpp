/*
 * Checks which UUID texts parse, that all accepted spellings give one value, and that values sort
 * as their texts do. Accepted texts go through parse and back through to_string, so one canonical
 * string serves as the answer for every form.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/uuid.hpp"

using ze_zidev_ivo::base::Uuid;
using namespace std::string_view_literals;

namespace {

// What to_string writes: lower case, with hyphens, without braces or prefix.
constexpr std::string_view CANON = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9";

TEST(Uuid, AcceptedFormsGiveTheSameBytes) {
    const std::string_view forms[] = {
        "0d740001-d26f-4dbb-95e8-a4f5c55c57a9",
        "0D740001-D26F-4DBB-95E8-A4F5C55C57A9",
        "0d740001d26f4dbb95e8a4f5c55c57a9",
        "0D740001D26F4dbb95E8A4F5C55C57A9",
        "{0d740001-d26f-4dbb-95e8-a4f5c55c57a9}",
        "urn:uuid:0d740001-d26f-4dbb-95e8-a4f5c55c57a9",
        "urn:uuid:0D740001-D26F-4DBB-95E8-A4F5C55C57A9",
    };
    for (auto f : forms) {
        auto u = Uuid::parse(f);
        ASSERT_TRUE(u) << f;
        EXPECT_EQ(u->to_string(), CANON) << f;
    }
}

TEST(Uuid, RefusedTexts) {
    // The sv suffix takes the length from the literal, so an embedded NUL and what follows it
    // reach parse. A conversion from const char* would stop at the NUL and could turn a bad text
    // into a good one.
    const std::string_view bad[] = {
        ""sv,
        "0d740001-d26f-4dbb-95e8-a4f5c55c57a"sv,     // one digit short
        "0d740001-d26f-4dbb-95e8-a4f5c55c57a9a"sv,   // one too many
        "0d740001d26f-4dbb-95e8-a4f5c55c57a9aaaa"sv,  // hyphens misplaced
        "0d740001-d26f-4dbb-95e8-a4f5c55c57ag"sv,    // not hex
        "{0d740001-d26f-4dbb-95e8-a4f5c55c57a9"sv,   // unbalanced brace
        "{0d740001d26f4dbb95e8a4f5c55c57a9}"sv,      // braces need the hyphens
        "urn:uuid:0d740001d26f4dbb95e8a4f5c55c57a9"sv,
        "uri:uuid:0d740001-d26f-4dbb-95e8-a4f5c55c57a9"sv,
        "0d740001-d26f-4dbb-95e8-a4f5c55c57a9\0"sv,  // embedded NUL is not cut off
        "0d740001-d26f-4dbb-95e8-a4f5c55c\0"sv "7a9"sv,
        " 0d740001-d26f-4dbb-95e8-a4f5c55c57a9"sv,
        "+d740001-d26f-4dbb-95e8-a4f5c55c57a9"sv,
    };
    for (auto b : bad) {
        EXPECT_FALSE(Uuid::parse(b)) << std::string(b);
    }
}

// The first byte decides between a and b, 0d against 4d. For b and c the first two bytes are equal
// and the third decides, 00 against a2.
TEST(Uuid, OrderFollowsTheText) {
    auto a = *Uuid::parse("0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
    auto b = *Uuid::parse("4de50003-a20c-ae01-bf63-0242ac130002");
    auto c = *Uuid::parse("4de5a20c-0003-ae0b-bf63-0242ac130002");
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // The 16-bit value fills the third and fourth byte of the Bluetooth base UUID, so 0x2a19 gives
    // 00002a19. The static_assert below also requires both functions to work at compile time.
    EXPECT_EQ(Uuid::from_u16(0x2a19).to_string(), "00002a19-0000-1000-8000-00805f9b34fb");
    static_assert(ze_zidev_ivo::base::uuid_literal("00002a19-0000-1000-8000-00805f9b34fb") ==
                  Uuid::from_u16(0x2a19));
}

}  // namespace
