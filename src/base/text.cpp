#include "base/text.hpp"

#include <charconv>

namespace ze_zidev_ivo::base {

void append_bytes_dec(std::string& out, std::span<const std::uint8_t> bytes) {
    out.reserve(out.size() + 2 + bytes.size() * 5);
    out.push_back('[');
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            out.append(", ");
        }
        auto end = std::to_chars(digits, digits + sizeof digits, bytes[i]).ptr;
        out.append(digits, end);
    }
    out.push_back(']');
}

void append_bytes_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.reserve(out.size() + 2 + bytes.size() * 4);
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            out.append(", ");
        }
        out.push_back(HEX[bytes[i] >> 4]);
        out.push_back(HEX[bytes[i] & 0x0f]);
    }
    out.push_back(']');
}

namespace {

void append_code_point(std::string& out, std::uint32_t cp) {
    out.append(fmt::format("\\u{{{:x}}}", cp));
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out.append("\\\""); continue;
            case '\\': out.append("\\\\"); continue;
            case '\t': out.append("\\t"); continue;
            case '\r': out.append("\\r"); continue;
            case '\n': out.append("\\n"); continue;
            case '\0': out.append("\\0"); continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            append_code_point(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 control characters (U+0080..U+009F), two bytes in UTF-8.
            append_code_point(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

}  // namespace ze_zidev_ivo::base
