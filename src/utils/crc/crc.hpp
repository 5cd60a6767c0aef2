// The two frame checksums.
#pragma once

#include <cstdint>
#include <span>

namespace ze_zidev_ivo::utils {

// CRC-16/MODBUS (reflected 0xA001, init 0xFFFF, no final XOR); "123456789" -> 0x4B37.
// By carry-less multiplication where the CPU has it (PCLMULQDQ, PMULL; checked once at run time),
// else sixteen bytes per step through sliced tables.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> data) noexcept;

// The CRC of a microcontroller's 32-bit CRC unit: polynomial 0x04C11DB7 MSB first, init
// 0xFFFFFFFF, fed little-endian 32-bit words, no final XOR; trailing bytes (len % 4) are not
// covered. "12345678" -> 0xFEFC54F9; empty -> 0xFFFFFFFF.
std::uint32_t crc32_words(std::span<const std::uint8_t> data) noexcept;

// The table forms, which the two above fall back on.
std::uint16_t crc16_modbus_table(std::span<const std::uint8_t> data) noexcept;
std::uint32_t crc32_words_table(std::span<const std::uint8_t> data) noexcept;

// Whether this CPU takes the carry-less multiplication path.
bool crc_uses_clmul() noexcept;

}  // namespace ze_zidev_ivo::utils
