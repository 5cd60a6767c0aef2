// Decoding of one raw EEG sample block (four chips of eight 24-bit channels) to microvolts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ze_zidev_ivo::proto::eeg_cap {

// Four chip blocks of 27 bytes: a 3-byte status group, then eight channels of 3 bytes.
inline constexpr std::size_t EEG_PACKET_LEN = 108;
inline constexpr std::size_t EEG_CHANNELS = 32;

// Microvolts per count for a gain code; codes outside 1..7 count as gain 6.
double eeg_count_scale(std::int32_t gain) noexcept;

// Writes the 32 values, chip-major, to `out` when `data` is a whole packet; otherwise emits the
// "Invalid data length" record and returns false with `out` untouched. No allocation.
bool decode_eeg_packet(std::span<const std::uint8_t> data, std::int32_t gain,
                       std::span<double, EEG_CHANNELS> out) noexcept;

}  // namespace ze_zidev_ivo::proto::eeg_cap
