// The lead-off check: the process-wide lead-off state, the impedance computation that the dispatch
// task runs inline on 250-packet windows of the chip under test, and the seams through which the
// results leave (the imp_data sink) and the next chip of a loop is requested (the config sender).
//
// Lock order (each item has its own mutex; a thread holding one takes only later ones):
//   LEAD_OFF_CHIP, LEAD_OFF_LOOP_CHECK, IMP_SEQ_RESETS_LEFT, LEAD_OFF_FREQ, LEAD_OFF_CURRENT,
//   IMPEDANCE_VALUES, IMP_EEG_BUFFER_1 .. _4, then the filter banks' order (data_handler/filter_kv).
// LEAD_OFF_CONFIG_SENDER is a leaf taken with nothing else held. No lead-off mutex is held while
// decoding, logging, filtering, calling the sink or the sender.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "proto/schema/eeg_cap_proto.hpp"
#include "proto/eeg_cap/msg_builder.hpp"

namespace ze_zidev_ivo::eeg_cap {

inline constexpr std::size_t IMP_WINDOW_LEN = 250;
inline constexpr std::size_t IMP_CHIPS = 4;
inline constexpr std::size_t IMP_CHIP_CHANNELS = 8;
inline constexpr std::size_t IMP_CHANNELS = IMP_CHIPS * IMP_CHIP_CHANNELS;

// Chip-major: chip c, channel k at 8 * (c - 1) + k.
using ImpedanceValues = std::array<float, IMP_CHANNELS>;

// Asks the device for lead-off acquisition of one chip. Bound to the link that installed it, which
// it keeps alive. The call only starts the request and returns at once; a failed request is the
// sender's to drop.
class LeadOffConfigSender {
public:
    virtual ~LeadOffConfigSender() = default;
    virtual void send_lead_off_config(std::uint8_t chip, std::uint8_t freq, std::uint8_t current) = 0;
};

// Hands (chip, values) to the application's imp_data callback. Returns whether a callback was
// found (one holding None counts): only then does a loop go on to request the next chip. Called on
// the dispatch task's thread with no lock of the data path held.
using ImpDataSink = bool (*)(std::uint8_t chip, const ImpedanceValues& values) noexcept;
// Empties the application's imp_data slot. Called on the thread that ends a check, which holds
// what the slot needs (the GIL for the Python slot).
using ImpDataClear = void (*)() noexcept;
void set_imp_data_sink(ImpDataSink sink, ImpDataClear clear = nullptr) noexcept;

struct LeadOffSettings {
    bool loop_check = false;
    std::uint8_t freq = 3;     // LeadOffFreq Ac31p2hz
    std::uint8_t current = 1;  // LeadOffCurrent Cur6nA
};

// The state changes of a start, in order: the reset (chip 1, the settings, one sequence restart,
// zero values, empty windows; made between two messages), then `sender` replaces the installed
// one. Returns the request for chip 1: two frames (stop acquisition, lead-off configuration) with
// two fresh ids, the second one returned.
proto::eeg_cap::EncodeResult begin_lead_off_check(const LeadOffSettings& settings,
                                                  std::shared_ptr<LeadOffConfigSender> sender);

// Ends a check at once by emptying the imp_data slot: no later window is handed on, so a loop
// requests no further chip. The rest of the lead-off state stays until the next start. Returns
// the stop of EEG acquisition, with a fresh id.
proto::eeg_cap::EncodeResult end_lead_off_check();

// Empties the four chip windows.
void clear_imp_eeg_buffers();

// One EegData that names a lead-off chip: data of the chip under test joins its window; a full
// window is computed into that chip's eight values and handed on (see ImpDataSink), and a loop
// check moves to the next chip.
void handle_impedance_data(const eeg_cap_proto::EegData& data);

}  // namespace ze_zidev_ivo::eeg_cap
