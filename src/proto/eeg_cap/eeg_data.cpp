#include "proto/eeg_cap/eeg_data.hpp"

#include <array>

#include "base/log.hpp"

namespace ze_zidev_ivo::proto::eeg_cap {
namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::proto::eeg_cap::msg_builder";

// Amplifier factor by gain code 1..7 (EegSignalGain GAIN_1 .. GAIN_24).
constexpr std::array<double, 7> GAIN_FACTORS{1.0, 2.0, 4.0, 6.0, 8.0, 12.0, 24.0};
constexpr double DEFAULT_GAIN_FACTOR = 6.0;
// 2^-24: the 24-bit full scale spans 9 V (+-4.5 V) before the amplifier.
constexpr double COUNT_UNIT = 5.960464477539063e-8;

constexpr std::size_t GROUP_LEN = 3;
constexpr std::size_t GROUPS_PER_CHIP = 9;

}  // namespace

double eeg_count_scale(std::int32_t gain) noexcept {
    // Unsigned so that 0 and negative codes fall outside the table like codes above 7.
    const std::uint32_t index = static_cast<std::uint32_t>(gain) - 1u;
    const double factor = index < GAIN_FACTORS.size() ? GAIN_FACTORS[index] : DEFAULT_GAIN_FACTOR;
    return (9.0 / factor) * COUNT_UNIT;
}

bool decode_eeg_packet(std::span<const std::uint8_t> data, std::int32_t gain,
                       std::span<double, EEG_CHANNELS> out) noexcept {
    if (data.size() != EEG_PACKET_LEN) {
        ZE_ERROR(TARGET, "Invalid data length: {}", data.size());
        return false;
    }
    const double k = eeg_count_scale(gain);
    std::size_t i = 0;
    for (std::size_t group = 0; group < EEG_PACKET_LEN / GROUP_LEN; ++group) {
        if (group % GROUPS_PER_CHIP == 0) {
            continue;  // the chip's status group carries no sample
        }
        const std::uint8_t* b = data.data() + group * GROUP_LEN;
        const std::uint32_t raw = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
        // Sign-extend from bit 23.
        const std::int32_t count = static_cast<std::int32_t>(raw ^ 0x800000u) - 0x800000;
        // k * count is exact; the scaling to microvolts is the one rounding step.
        out[i++] = (k * static_cast<double>(count)) * 1000000.0;
    }
    return true;
}

}  // namespace ze_zidev_ivo::proto::eeg_cap
