/*
 * Renders bytes and strings as debug text and checks UTF-8 strictly. The append functions add to
 * the end of the caller's string and keep what it already holds, which lets the fmt formatters in
 * the header build each value in a local string. Quoting does not validate its input, so bytes
 * that are not UTF-8 pass through it.
 */
#include "base/text.hpp"

#include <charconv>

namespace ze_zidev_ivo::base {

void append_bytes_dec(std::string& out, std::span<const std::uint8_t> bytes) {
    // Two brackets plus at most five characters a byte, three digits and a separator. Bytes 1, 2,
    // 255 reserve 17 and use 11.
    out.reserve(out.size() + 2 + bytes.size() * 5);
    out.push_back('[');
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            out.append(", ");
        }
        // A byte has at most three digits, so the conversion cannot run out of room. No NUL is
        // written; the returned end pointer gives the length.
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
        // Both halves are always written, so 0x0a keeps its leading zero.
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
        // Here continue moves on to the next byte, while break only leaves the switch for the
        // range tests below.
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
            // Skips the second byte, already covered by the escape: c2 85 is U+0085, so that byte
            // equals the code point.
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

bool valid_utf8(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* s = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        std::uint32_t cp;
        // c0 and c1 could only begin overlong forms; leaving them out means two-byte sequences
        // need no range check later.
        if (c >= 0xc2 && c <= 0xdf) {
            need = 1;
            cp = c & 0x1fu;
        } else if (c >= 0xe0 && c <= 0xef) {
            need = 2;
            cp = c & 0x0fu;
        } else if (c >= 0xf0 && c <= 0xf4) {
            need = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // The remaining count includes the lead byte, so it must exceed need; this keeps s[i + k]
        // in bounds.
        if (n - i <= need) {
            return false;
        }
        for (std::size_t k = 1; k <= need; ++k) {
            const std::uint8_t b = s[i + k];
            if ((b & 0xc0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
            cp = (cp << 6) | (b & 0x3fu);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
        if (need == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) {
            return false;
        }
        if (need == 3 && (cp < 0x10000 || cp > 0x10ffff)) {
            return false;
        }
        i += need + 1;
    }
    return true;
}

}  // namespace ze_zidev_ivo::base
