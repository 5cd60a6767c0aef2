// Families, their names and their header forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "proto/families.hpp"

namespace zp = ze_zidev_ivo::proto;

TEST(Families, HeaderFormOfEveryFamily) {
    using T = zp::MsgType;
    struct Case {
        T type;
        std::string_view name;
        std::uint8_t version;
        std::vector<std::uint8_t> prefix;
        std::size_t header_len;
    };
    // The argument is the byte after the version. Rows built with v2 end in a further 1 and have
    // 12-byte headers, while those built with v1 have 8-byte headers.
    auto v2 = [](std::uint8_t tt) { return std::vector<std::uint8_t>{'K', 'L', 'V', 'R', 2, tt, 1}; };
    auto v1 = [](std::uint8_t tt) { return std::vector<std::uint8_t>{'K', 'L', 'V', 'R', 1, tt}; };
    // Prefix length and header_len are separate facts. Vardel has a six-byte prefix but header_len
    // 0, Hemra has a four-byte prefix of its own, and Zorven has version 2 without the trailing 1
    // and a header of 11.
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
    // A family added to ALL_MSG_TYPES without a row here fails at this point.
    ASSERT_EQ(std::size(cases), zp::ALL_MSG_TYPES.size());
    for (const auto& c : cases) {
        const auto form = zp::header_form(c.type);
        const auto pre = form.header_prefix();
        EXPECT_EQ(zp::msg_type_name(c.type), c.name);
        // The debug format must give the bare name, without the quotes fmt puts around strings in
        // that form.
        EXPECT_EQ(fmt::format("{:?}", c.type), c.name);
        EXPECT_EQ(form.header_version, c.version) << c.name;
        EXPECT_EQ(std::vector<std::uint8_t>(pre.begin(), pre.end()), c.prefix) << c.name;
        EXPECT_EQ(form.header_len, c.header_len) << c.name;
        // Converting the enumerator to its code and back must return the same family.
        EXPECT_EQ(zp::msg_type_from_code(static_cast<std::uint8_t>(c.type)), c.type);
    }
    // The codes in the prefixes skip 14 and end at 16. So 14 is a gap inside the range, 17 is just
    // past it and 255 is the largest byte; each must give an empty result.
    EXPECT_FALSE(zp::msg_type_from_code(14));
    EXPECT_FALSE(zp::msg_type_from_code(17));
    EXPECT_FALSE(zp::msg_type_from_code(255));
}
