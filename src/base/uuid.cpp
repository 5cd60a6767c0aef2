/*
 * Converts UUIDs to lower-case hyphenated text and back. Parsing chooses the accepted form by text
 * length, strips any wrapper and leaves the digits to one shared helper; malformed text gives an
 * empty optional, not an exception.
 */
#include "base/uuid.hpp"

namespace ze_zidev_ivo::base {
namespace {

// Reads 32 digits, with hyphens required after digit 8, 12, 16 and 20 when `hyphens`.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphens) noexcept {
    if (s.size() != (hyphens ? 36u : 32u)) {
        return std::nullopt;
    }
    Uuid u;
    std::size_t b = 0;
    for (std::size_t i = 0; i < s.size();) {
        // These are text offsets, so each earlier hyphen shifts the next: digit 12 ends at offset
        // 13.
        if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (s[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        const int hi = hex_value(s[i]);
        // Every digit group has an even length, so a pair never straddles a hyphen and i + 1 stays
        // inside the text.
        const int lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        u.bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

}  // namespace

std::string Uuid::to_string() const {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens precede bytes 4, 6, 8 and 10, matching the offsets parse_digits requires.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(DIGITS[bytes[i] >> 4]);
        out.push_back(DIGITS[bytes[i] & 0xf]);
    }
    return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
    constexpr std::string_view URN = "urn:uuid:";
    // 38 is the hyphenated form plus two braces, 45 the same plus the nine-character prefix, which
    // must match in lower case.
    switch (text.size()) {
        case 32:
            return parse_digits(text, false);
        case 36:
            return parse_digits(text, true);
        case 38:
            if (text.front() == '{' && text.back() == '}') {
                return parse_digits(text.substr(1, 36), true);
            }
            return std::nullopt;
        case 45:
            if (text.starts_with(URN)) {
                return parse_digits(text.substr(URN.size()), true);
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace ze_zidev_ivo::base
