#include "utils/crc/crc.hpp"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define ZE_CRC_CLMUL_X86 1
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#include <arm_neon.h>
#if defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif
#define ZE_CRC_CLMUL_ARM 1
#endif

namespace ze_zidev_ivo::utils {
namespace {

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

std::uint32_t crc16_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) noexcept {
    const auto& t = CRC16_TABLES;
    while (n >= SLICES) {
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
    for (; n != 0; --n, ++p) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xff];
    }
    return crc;
}

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* p, std::size_t words) noexcept {
    for (std::size_t w = 0; w < words; ++w, p += 4) {
        crc ^= static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        for (int k = 0; k < 4; ++k) {
            crc = (crc << 8) ^ CRC32_TABLE[crc >> 24];
        }
    }
    return crc;
}

// ---- Carry-less multiplication folding.
//
// A message is congruent, modulo the generator, to its last 16-byte block plus the earlier blocks
// each multiplied by x^(128 k); folding replaces a block A by the product of its two 64-bit halves
// with x^D mod P, XORed into the block D bits further on. What is left, 16 bytes plus a short
// tail, has the same CRC (from a zero register) as the whole message, and the byte table finishes.
// The initial register is XORed into the first bytes, which is what a register does to them.

// x^n mod P for a generator of `width` bits (P without its top term), polynomial bit i = x^i.
constexpr std::uint64_t xpow_mod(unsigned n, std::uint64_t poly, unsigned width) {
    const std::uint64_t top = std::uint64_t{1} << width;
    std::uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & top) {
            r ^= top | poly;
        }
    }
    return r;
}

constexpr std::uint64_t reverse64(std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i) {
        r = (r << 1) | ((v >> i) & 1);
    }
    return r;
}

// CRC-16/MODBUS is reflected: loaded little-endian, register bit p of a block holds x^(127-p).
// A constant bit-reversed in 64 bits for x^(e-1) lands a product exactly where x^e would, so no
// shift follows the multiplication.
constexpr std::uint64_t CRC16_POLY = 0x8005;
constexpr std::uint64_t crc16_fold_constant(unsigned exponent) {
    return reverse64(xpow_mod(exponent - 1, CRC16_POLY, 16));
}

// The word CRC is MSB first on little-endian words: with the four 32-bit lanes of a block in
// reverse order, register bit p holds x^p and the constants are plain.
constexpr std::uint64_t CRC32_POLY = 0x04C11DB7;
constexpr std::uint64_t crc32_fold_constant(unsigned exponent) { return xpow_mod(exponent, CRC32_POLY, 32); }

// Fold distances: one block (128 bits) and four blocks (512 bits); the pair is (low, high) half.
constexpr std::uint64_t K16_128_LO = crc16_fold_constant(64 + 128);
constexpr std::uint64_t K16_128_HI = crc16_fold_constant(128);
constexpr std::uint64_t K16_512_LO = crc16_fold_constant(64 + 512);
constexpr std::uint64_t K16_512_HI = crc16_fold_constant(512);
constexpr std::uint64_t K32_128_LO = crc32_fold_constant(128);
constexpr std::uint64_t K32_128_HI = crc32_fold_constant(64 + 128);
constexpr std::uint64_t K32_512_LO = crc32_fold_constant(512);
constexpr std::uint64_t K32_512_HI = crc32_fold_constant(64 + 512);

// Below this the tables are as fast as setting up the folding.
constexpr std::size_t CLMUL_MIN_LEN = 32;

#if defined(ZE_CRC_CLMUL_X86)

#define ZE_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

bool detect_clmul() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
        return false;
    }
    return (c & bit_PCLMUL) != 0 && (c & bit_SSE4_1) != 0;
}

using Vec = __m128i;

ZE_CLMUL_TARGET inline Vec load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const Vec*>(p)); }
ZE_CLMUL_TARGET inline void store(std::uint8_t* p, Vec v) { _mm_storeu_si128(reinterpret_cast<Vec*>(p), v); }
ZE_CLMUL_TARGET inline Vec constants(std::uint64_t lo, std::uint64_t hi) {
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}
// x's low half times k's low half, XOR x's high half times k's high half, XOR next.
ZE_CLMUL_TARGET inline Vec fold(Vec x, Vec k, Vec next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}
ZE_CLMUL_TARGET inline Vec reverse_lanes(Vec v) { return _mm_shuffle_epi32(v, 0x1B); }

#elif defined(ZE_CRC_CLMUL_ARM)

#if defined(__clang__)
#define ZE_CLMUL_TARGET __attribute__((target("aes")))
#else
#define ZE_CLMUL_TARGET __attribute__((target("+crypto")))
#endif

bool detect_clmul() noexcept {
#if defined(__linux__)
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#else
    return true;  // every 64-bit Apple core has it
#endif
}

using Vec = uint64x2_t;

ZE_CLMUL_TARGET inline Vec load(const std::uint8_t* p) { return vreinterpretq_u64_u8(vld1q_u8(p)); }
ZE_CLMUL_TARGET inline void store(std::uint8_t* p, Vec v) { vst1q_u8(p, vreinterpretq_u8_u64(v)); }
ZE_CLMUL_TARGET inline Vec constants(std::uint64_t lo, std::uint64_t hi) {
    return vcombine_u64(vcreate_u64(lo), vcreate_u64(hi));
}
ZE_CLMUL_TARGET inline Vec fold(Vec x, Vec k, Vec next) {
    const Vec lo = vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(x, 0), vgetq_lane_u64(k, 0)));
    const Vec hi = vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(x, 1), vgetq_lane_u64(k, 1)));
    return veorq_u64(veorq_u64(lo, hi), next);
}
ZE_CLMUL_TARGET inline Vec reverse_lanes(Vec v) {
    const uint32x4_t w = vreinterpretq_u32_u64(v);
    return vreinterpretq_u64_u32(vcombine_u32(vrev64_u32(vget_high_u32(w)), vrev64_u32(vget_low_u32(w))));
}

#endif

#if defined(ZE_CLMUL_TARGET)

// Between memory order and register order of a block (the same swap both ways).
template <bool ReverseLanes>
ZE_CLMUL_TARGET inline Vec lanes(Vec v) {
    if constexpr (ReverseLanes) {
        return reverse_lanes(v);
    } else {
        return v;
    }
}

// Folds the whole 16-byte blocks of p[0, n) (n >= 32, `first` in place of the first one) into
// one; writes it to `rest` and returns how many bytes were folded.
template <bool ReverseLanes>
ZE_CLMUL_TARGET std::size_t fold_blocks(const std::uint8_t* p, std::size_t n, const std::uint8_t first[16],
                                        Vec k128, Vec k512, std::uint8_t rest[16]) {
    Vec x = lanes<ReverseLanes>(load(first));
    std::size_t off = 16;
    if (n >= 128) {
        // Four independent lanes hide the multiplier's latency.
        Vec x1 = lanes<ReverseLanes>(load(p + 16));
        Vec x2 = lanes<ReverseLanes>(load(p + 32));
        Vec x3 = lanes<ReverseLanes>(load(p + 48));
        off = 64;
        for (; off + 64 <= n; off += 64) {
            x = fold(x, k512, lanes<ReverseLanes>(load(p + off)));
            x1 = fold(x1, k512, lanes<ReverseLanes>(load(p + off + 16)));
            x2 = fold(x2, k512, lanes<ReverseLanes>(load(p + off + 32)));
            x3 = fold(x3, k512, lanes<ReverseLanes>(load(p + off + 48)));
        }
        x = fold(x, k128, x1);
        x = fold(x, k128, x2);
        x = fold(x, k128, x3);
    }
    for (; off + 16 <= n; off += 16) {
        x = fold(x, k128, lanes<ReverseLanes>(load(p + off)));
    }
    store(rest, lanes<ReverseLanes>(x));
    return off;
}

ZE_CLMUL_TARGET std::uint16_t crc16_clmul(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint8_t first[16];
    std::memcpy(first, p, 16);
    first[0] ^= 0xFF;
    first[1] ^= 0xFF;
    std::uint8_t rest[16];
    const std::size_t folded = fold_blocks<false>(p, n, first, constants(K16_128_LO, K16_128_HI),
                                                  constants(K16_512_LO, K16_512_HI), rest);
    const std::uint32_t crc = crc16_update(0, rest, 16);
    return static_cast<std::uint16_t>(crc16_update(crc, p + folded, n - folded));
}

ZE_CLMUL_TARGET std::uint32_t crc32_clmul(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint8_t first[16];
    std::memcpy(first, p, 16);
    for (int i = 0; i < 4; ++i) {
        first[i] ^= 0xFF;
    }
    std::uint8_t rest[16];
    const std::size_t folded = fold_blocks<true>(p, n, first, constants(K32_128_LO, K32_128_HI),
                                                 constants(K32_512_LO, K32_512_HI), rest);
    const std::uint32_t crc = crc32_update(0, rest, 4);
    return crc32_update(crc, p + folded, (n - folded) / 4);
}

bool have_clmul() noexcept {
    static const bool HAVE = detect_clmul();
    return HAVE;
}

#else

bool have_clmul() noexcept { return false; }

#endif

}  // namespace

std::uint16_t crc16_modbus_table(std::span<const std::uint8_t> data) noexcept {
    return static_cast<std::uint16_t>(crc16_update(0xFFFF, data.data(), data.size()));
}

std::uint32_t crc32_words_table(std::span<const std::uint8_t> data) noexcept {
    return crc32_update(0xFFFFFFFFu, data.data(), data.size() / 4);
}

bool crc_uses_clmul() noexcept { return have_clmul(); }

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data) noexcept {
#if defined(ZE_CLMUL_TARGET)
    if (data.size() >= CLMUL_MIN_LEN && have_clmul()) {
        return crc16_clmul(data.data(), data.size());
    }
#endif
    return crc16_modbus_table(data);
}

std::uint32_t crc32_words(std::span<const std::uint8_t> data) noexcept {
#if defined(ZE_CLMUL_TARGET)
    const std::size_t covered = data.size() & ~std::size_t{3};
    if (covered >= CLMUL_MIN_LEN && have_clmul()) {
        return crc32_clmul(data.data(), covered);
    }
#endif
    return crc32_words_table(data);
}

}  // namespace ze_zidev_ivo::utils
