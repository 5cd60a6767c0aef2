// 128-bit UUIDs: the Bluetooth side names services, characteristics and peripherals with them.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ze_zidev_ivo::base {

struct Uuid {
    // Big-endian, in the order the hyphenated text shows them; ordering compares them so.
    std::array<std::uint8_t, 16> bytes{};

    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case.
    std::string to_string() const;

    // 32 hexadecimal digits alone, grouped 8-4-4-4-12 with hyphens, the grouped form in braces,
    // or the grouped form after "urn:uuid:"; digits in either case. Anything else (an embedded
    // NUL included) gives nothing.
    static std::optional<Uuid> parse(std::string_view text) noexcept;

    // 0000xxxx-0000-1000-8000-00805f9b34fb: a 16-bit id on the Bluetooth base UUID.
    static constexpr Uuid from_u16(std::uint16_t short_id) noexcept {
        Uuid u{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b,
                0x34, 0xfb}};
        u.bytes[2] = static_cast<std::uint8_t>(short_id >> 8);
        u.bytes[3] = static_cast<std::uint8_t>(short_id & 0xff);
        return u;
    }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// The value of one hexadecimal digit, or -1.
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// For constants written as text in the source; a malformed literal fails to compile.
consteval Uuid uuid_literal(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (const int v = hex_value(c); v >= 0) {
            return v;
        }
        throw "not a hexadecimal digit";
    };
    if (text.size() != 36) {
        throw "not a hyphenated UUID";
    }
    Uuid u;
    std::size_t b = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                throw "hyphen expected";
            }
            ++i;
            continue;
        }
        u.bytes[b++] = static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1]));
        i += 2;
    }
    return u;
}

}  // namespace ze_zidev_ivo::base

template <>
struct std::hash<ze_zidev_ivo::base::Uuid> {
    std::size_t operator()(const ze_zidev_ivo::base::Uuid& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : u.bytes) {
            h = (h ^ b) * 1099511628211ull;
        }
        return h;
    }
};

template <>
struct fmt::formatter<ze_zidev_ivo::base::Uuid> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ze_zidev_ivo::base::Uuid& u, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(u.to_string(), ctx);
    }
};
