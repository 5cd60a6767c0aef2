/*
 * Keeps a filter section per channel in three process-wide banks and runs callers' buffers through
 * them under lock. Mains filtering reads the noise type, picks one or two band-stop banks and
 * holds the locks until the buffer is done; the impedance filter needs its own bank alone.
 * Reconfiguring takes the same locks in the same order and replaces every section. Sections carry
 * their state from call to call, so a channel's buffers have to arrive in signal order.
 */
#include "data_handler/filter_kv.hpp"

#include <array>
#include <mutex>

#include "base/process.hpp"

namespace ze_zidev_ivo::data_handler {

namespace {

// One mutex covers all channels of a bank, so two channels of the same bank are filtered one after
// the other.
template <typename Section>
struct Bank {
    base::ForkMutex mutex;  // guards sections; the bank's place in the lock order is at its definition
    std::array<Section, FILTER_CHANNELS> sections;

    Bank(const Section& design, base::LockRank rank) : mutex(rank) { sections.fill(design); }
    // The caller holds mutex. The design's zeroed state is copied along with its coefficients, so
    // each channel loses its history.
    void reset(const Section& design) { sections.fill(design); }
};

struct NoiseTypeCell {
    // Guards value; first of the filter banks (lock order: runtime/runtime.hpp).
    base::ForkMutex mutex{base::LockRank::NoiseType};
    NoiseTypes value = NoiseTypes::FIFTY_AND_SIXTY;
};

// Created on first use, alive until the process ends.
NoiseTypeCell& noise_type_cell() {
    static NoiseTypeCell NOISE_TYPE;
    return NOISE_TYPE;
}

// Second in the lock order.
Bank<BandStopFilter>& band_stop_50hz() {
    // 49 is below 51, so the design cannot be refused and value() has a result. The bank starts at
    // the default rate even when set_env_noise_filter_cfg is its first user.
    static Bank<BandStopFilter> BAND_STOP_50HZ(band_stop_design(DEFAULT_FILTER_FS, 49.0, 51.0).value(),
                                                  base::LockRank::BandStop50Hz);
    return BAND_STOP_50HZ;
}

// Third in the lock order.
Bank<BandStopFilter>& band_stop_60hz() {
    static Bank<BandStopFilter> BAND_STOP_60HZ(band_stop_design(DEFAULT_FILTER_FS, 59.0, 61.0).value(),
                                                  base::LockRank::BandStop60Hz);
    return BAND_STOP_60HZ;
}

// Last in the lock order.
Bank<BandPassFilter>& band_pass_impedance() {
    static Bank<BandPassFilter> BAND_PASS_IMPEDANCE(band_pass_design(DEFAULT_FILTER_FS, 30.0, 32.0).value(),
                                                        base::LockRank::BandPassImpedance);
    return BAND_PASS_IMPEDANCE;
}

// The channel is checked before the lock is taken, and the copy is made while the lock is held, so
// it never shows a half-updated state.
template <typename Section>
std::optional<Section> section_copy(Bank<Section>& bank, std::size_t channel) {
    if (channel >= FILTER_CHANNELS) {
        return std::nullopt;
    }
    std::lock_guard lock(bank.mutex);
    return bank.sections[channel];
}

}  // namespace

base::Result<base::Unit, ChannelOutOfRange> remove_env_noise(std::span<double> data,
                                                             std::size_t channel) {
    if (channel >= FILTER_CHANNELS) {
        return base::Err{ChannelOutOfRange{channel}};
    }
    NoiseTypeCell& nt = noise_type_cell();
    // Held until the function returns: the noise type cannot change between the choice of banks
    // and the filtering. Mains filtering therefore runs one call at a time, whatever the channel.
    std::lock_guard nt_lock(nt.mutex);
    switch (nt.value) {
        case NoiseTypes::SIXTY: {
            Bank<BandStopFilter>& b60 = band_stop_60hz();
            std::lock_guard lock(b60.mutex);
            band_stop_apply(b60.sections[channel], data);
            break;
        }
        case NoiseTypes::FIFTY_AND_SIXTY: {
            Bank<BandStopFilter>& b50 = band_stop_50hz();
            Bank<BandStopFilter>& b60 = band_stop_60hz();
            // Both locks span the whole pass, because the cascade stores the two advanced states
            // only after its last value.
            std::lock_guard lock50(b50.mutex);
            std::lock_guard lock60(b60.mutex);
            band_stop_apply_cascade(b50.sections[channel], b60.sections[channel], data);
            break;
        }
        // A value that is none of the named types is also filtered at 50 Hz.
        case NoiseTypes::FIFTY:
        default: {
            Bank<BandStopFilter>& b50 = band_stop_50hz();
            std::lock_guard lock(b50.mutex);
            band_stop_apply(b50.sections[channel], data);
            break;
        }
    }
    return base::Unit{};
}

base::Result<base::Unit, ChannelOutOfRange> apply_impendance_filter(std::span<double> data,
                                                                    std::size_t channel) {
    if (channel >= FILTER_CHANNELS) {
        return base::Err{ChannelOutOfRange{channel}};
    }
    // Takes no noise type lock, so this can run alongside mains filtering.
    Bank<BandPassFilter>& bp = band_pass_impedance();
    std::lock_guard lock(bp.mutex);
    band_pass_apply(bp.sections[channel], data);
    return base::Unit{};
}

void set_env_noise_filter_cfg(NoiseTypes noise_type, double fs) {
    // Designed before locking: the locks then cover only the stores.
    const BandStopFilter stop50 = band_stop_design(fs, 49.0, 51.0).value();
    // The edges are constants in rising order, so value() has a result for whatever fs is passed.
    const BandStopFilter stop60 = band_stop_design(fs, 59.0, 61.0).value();
    const BandPassFilter pass = band_pass_design(fs, 30.0, 32.0).value();

    // The banks are fetched before the first lock, so one that is created here is built with none
    // of these mutexes held.
    NoiseTypeCell& nt = noise_type_cell();
    Bank<BandStopFilter>& b50 = band_stop_50hz();
    Bank<BandStopFilter>& b60 = band_stop_60hz();
    Bank<BandPassFilter>& bp = band_pass_impedance();
    // All four locks are kept until return. Mains filtering waits on this first one, so it cannot
    // combine the new noise type with old sections.
    std::lock_guard nt_lock(nt.mutex);
    nt.value = noise_type;
    std::lock_guard lock50(b50.mutex);
    std::lock_guard lock60(b60.mutex);
    std::lock_guard lock_bp(bp.mutex);
    b50.reset(stop50);
    b60.reset(stop60);
    bp.reset(pass);
}

NoiseTypes noise_type() {
    NoiseTypeCell& nt = noise_type_cell();
    std::lock_guard lock(nt.mutex);
    return nt.value;
}

// The first use of a bank may be this read, which then creates it with the default rate.
std::optional<BandStopFilter> band_stop_50hz_section(std::size_t channel) {
    return section_copy(band_stop_50hz(), channel);
}

std::optional<BandStopFilter> band_stop_60hz_section(std::size_t channel) {
    return section_copy(band_stop_60hz(), channel);
}

std::optional<BandPassFilter> band_pass_impedance_section(std::size_t channel) {
    return section_copy(band_pass_impedance(), channel);
}

}  // namespace ze_zidev_ivo::data_handler
