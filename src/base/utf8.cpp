/*
 * Copies well-formed UTF-8 sequences through and puts a replacement character in place of each
 * broken one. The lead byte sets the expected length and the range of the second byte, then the
 * scan counts how many bytes fit.
 */
#include "base/utf8.hpp"

namespace ze_zidev_ivo::base {

std::string utf8_lossy(std::span<const std::uint8_t> b) {
    static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte.
        std::size_t len = 0;
        // The narrower ranges below exclude overlong forms (E0, F0), surrogates (ED) and code
        // points past U+10FFFF (F4).
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) {
                lo = 0xA0;
            }
            if (c == 0xED) {
                hi = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) {
                lo = 0x90;
            }
            if (c == 0xF4) {
                hi = 0x8F;
            }
        }
        if (len == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t n = 1;
        while (n < len && i + n < b.size()) {
            const std::uint8_t x = b[i + n];
            const bool ok = n == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
            if (!ok) {
                break;
            }
            ++n;
        }
        if (n == len) {
            out.append(reinterpret_cast<const char*>(b.data() + i), len);
        } else {
            out += REPLACEMENT;
        }
        // The byte that broke the sequence is not consumed but read again as a possible start: E2
        // 82 41 gives one replacement, then "A". As n is at least 1, the loop always advances.
        i += n;
    }
    return out;
}

}  // namespace ze_zidev_ivo::base
