// Debug text forms shared by every log record: byte lists and quoted strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ze_zidev_ivo::base {

// [1, 2, 255]
struct BytesDec {
    std::span<const std::uint8_t> bytes;
};

// [4b, 0a]
struct BytesHex {
    std::span<const std::uint8_t> bytes;
};

// "text" with \" \\ \t \r \n \0 and \u{..} for other control characters.
struct Quoted {
    std::string_view text;
};

void append_bytes_dec(std::string& out, std::span<const std::uint8_t> bytes);
void append_bytes_hex(std::string& out, std::span<const std::uint8_t> bytes);
void append_quoted(std::string& out, std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace ze_zidev_ivo::base

template <>
struct fmt::formatter<ze_zidev_ivo::base::BytesDec> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ze_zidev_ivo::base::BytesDec& v, Ctx& ctx) const {
        std::string s;
        ze_zidev_ivo::base::append_bytes_dec(s, v.bytes);
        return fmt::formatter<std::string_view>::format(s, ctx);
    }
};

template <>
struct fmt::formatter<ze_zidev_ivo::base::BytesHex> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ze_zidev_ivo::base::BytesHex& v, Ctx& ctx) const {
        std::string s;
        ze_zidev_ivo::base::append_bytes_hex(s, v.bytes);
        return fmt::formatter<std::string_view>::format(s, ctx);
    }
};

template <>
struct fmt::formatter<ze_zidev_ivo::base::Quoted> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ze_zidev_ivo::base::Quoted& v, Ctx& ctx) const {
        std::string s;
        ze_zidev_ivo::base::append_quoted(s, v.text);
        return fmt::formatter<std::string_view>::format(s, ctx);
    }
};
