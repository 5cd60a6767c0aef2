// The process-wide 32-channel filter banks and the noise type that picks the mains band-stops.
// Lock order: NOISE_TYPE, BAND_STOP_50HZ, BAND_STOP_60HZ, BAND_PASS_IMPEDANCE. No lock is held while
// logging or touching Python; callers holding the interpreter lock may block on them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "data_handler/enums.hpp"
#include "data_handler/filter.hpp"

namespace ze_zidev_ivo::data_handler {

inline constexpr std::size_t FILTER_CHANNELS = 32;
// Rate the banks are built for until set_env_noise_filter_cfg says otherwise.
inline constexpr double DEFAULT_FILTER_FS = 250.0;

// A channel outside 0..31; nothing was locked or changed.
struct ChannelOutOfRange {
    std::size_t channel;
};

// Runs data in place through the channel's mains band-stop(s), chosen by the noise type:
// FIFTY the 50 Hz section, SIXTY the 60 Hz one, FIFTY_AND_SIXTY the 50 Hz then the 60 Hz one.
base::Result<base::Unit, ChannelOutOfRange> remove_env_noise(std::span<double> data,
                                                             std::size_t channel);
// Runs data in place through the channel's 30-32 Hz band-pass (the lead-off excitation band).
base::Result<base::Unit, ChannelOutOfRange> apply_impendance_filter(std::span<double> data,
                                                                    std::size_t channel);
// Stores the noise type and rebuilds all three banks for fs, every state back to zero.
void set_env_noise_filter_cfg(NoiseTypes noise_type, double fs);

NoiseTypes noise_type();
// Copies of one section, for inspection; nullopt for a channel above 31.
std::optional<BandStopFilter> band_stop_50hz_section(std::size_t channel);
std::optional<BandStopFilter> band_stop_60hz_section(std::size_t channel);
std::optional<BandPassFilter> band_pass_impedance_section(std::size_t channel);

}  // namespace ze_zidev_ivo::data_handler
