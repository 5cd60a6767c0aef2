/*
 * Computes two checksums from tables built at compile time: a reflected 16-bit CRC taking sixteen
 * bytes per step, and an MSB-first 32-bit CRC over little-endian words. Each call keeps its
 * register in a local and reads constant tables, so concurrent calls share no mutable state. A
 * call covers a whole message; no register is carried to the next.
 */
#include "utils/crc.hpp"

#include <array>
#include <cstddef>

namespace ze_zidev_ivo::utils {
namespace {

// crc16_modbus spells out table indices 15 to 0 and two 8-byte loads, so this cannot change
// without rewriting that step.
constexpr std::size_t SLICES = 16;
using Crc16Tables = std::array<std::array<std::uint16_t, 256>, SLICES>;

// T[0] is the byte table; T[k][i] is the CRC of byte i followed by k zero bytes, so the bytes
// of one 16-byte block can be looked up independently and XORed.
constexpr Crc16Tables make_crc16_tables() {
    Crc16Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint16_t c = static_cast<std::uint16_t>(i);
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : static_cast<std::uint16_t>(c >> 1);
        }
        t[0][i] = c;
    }
    // One more zero byte is an ordinary byte step with input 0, so each table follows from the one
    // before it.
    for (std::size_t k = 1; k < SLICES; ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint16_t prev = t[k - 1][i];
            t[k][i] = static_cast<std::uint16_t>((prev >> 8) ^ t[0][prev & 0xff]);
        }
    }
    return t;
}

constexpr Crc16Tables CRC16_TABLES = make_crc16_tables();

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        // The byte enters at the top because the register shifts left: i = 1 starts as 0x01000000,
        // reaches 0x80000000 after seven shifts and becomes 0x04C11DB7 on the eighth.
        std::uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) {
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        }
        t[i] = c;
    }
    return t;
}

constexpr std::array<std::uint32_t, 256> CRC32_TABLE = make_crc32_table();

inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data) noexcept {
    const auto& t = CRC16_TABLES;
    std::uint32_t crc = 0xFFFF;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n >= SLICES) {
        // The register is 16 bits wide, so it alters just the block's first two bytes; the first
        // byte has fifteen after it, hence t[15].
        const std::uint64_t a = load_le64(p) ^ crc;
        const std::uint64_t b = load_le64(p + 8);
        crc = t[15][a & 0xff] ^ t[14][(a >> 8) & 0xff] ^ t[13][(a >> 16) & 0xff] ^
              t[12][(a >> 24) & 0xff] ^ t[11][(a >> 32) & 0xff] ^ t[10][(a >> 40) & 0xff] ^
              t[9][(a >> 48) & 0xff] ^ t[8][a >> 56] ^ t[7][b & 0xff] ^ t[6][(b >> 8) & 0xff] ^
              t[5][(b >> 16) & 0xff] ^ t[4][(b >> 24) & 0xff] ^ t[3][(b >> 32) & 0xff] ^
              t[2][(b >> 40) & 0xff] ^ t[1][(b >> 48) & 0xff] ^ t[0][b >> 56];
        p += SLICES;
        n -= SLICES;
    }
    // Takes the last 0 to 15 bytes; empty input returns 0xFFFF.
    for (; n != 0; --n, ++p) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xff];
    }
    return static_cast<std::uint16_t>(crc);
}

std::uint32_t crc32_words(std::span<const std::uint8_t> data) noexcept {
    std::uint32_t crc = 0xFFFFFFFFu;
    const std::size_t words = data.size() / 4;
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint8_t* p = data.data() + 4 * w;
        crc ^= static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        // The top byte goes first, so each word is consumed from p[3] down to p[0].
        for (int k = 0; k < 4; ++k) {
            crc = (crc << 8) ^ CRC32_TABLE[crc >> 24];
        }
    }
    return crc;
}

}  // namespace ze_zidev_ivo::utils
