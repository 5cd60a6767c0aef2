// EEG-cap payloads: decoding by module pair, the requests, and their encoders.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "proto/schema/eeg_cap_proto.hpp"
#include "proto/parsed_message.hpp"
#include "proto/msg_builder.hpp"

namespace ze_zidev_ivo::proto::eeg_cap {

// Decodes a Zorven payload as the type its source and destination modules name.
base::Result<ParsedMessage, ProtoError> parse_message(std::uint8_t source, std::uint8_t destination,
                                                      std::span<const std::uint8_t> payload);

struct EncodedRequest {
    std::uint32_t msg_id;
    std::vector<std::uint8_t> frame;  // one frame, or two for the lead-off command
};

using EncodeResult = base::Result<EncodedRequest, PayloadTooLong>;

// The requests to the device's main unit, as pure functions of their arguments: msg_id is left
// at 0 for the sender to fill. Fields not named are absent (sub-messages, BoolValues) or at their
// defaults.
eeg_cap_proto::AppMain device_info_request();                  // device_info_req true
eeg_cap_proto::AppMain get_eeg_config_request();               // eeg {config_req, lead_off_req, mode_req true}
eeg_cap_proto::AppMain set_eeg_config_request(eeg_cap_proto::EegSampleRate freq, eeg_cap_proto::EegSignalGain gain,
                                              eeg_cap_proto::EegSignalSource source);  // eeg {config, enable false}
eeg_cap_proto::AppMain start_eeg_stream_request();             // eeg {mode Normal, enable true}
eeg_cap_proto::AppMain stop_eeg_stream_request();              // eeg {enable false}
eeg_cap_proto::AppMain get_imu_config_request();               // imu {config_req true}
eeg_cap_proto::AppMain set_imu_config_request(eeg_cap_proto::ImuSampleRate freq);  // imu {config {freq}}
eeg_cap_proto::AppMain start_imu_stream_request();             // imu {enable true}
eeg_cap_proto::AppMain stop_imu_stream_request();              // imu {enable false}

// The request's own msg_id is returned; frames go from APP to MCU or BLE. Each emits an Info
// record with the request's JSON form when Info passes (without any Wi-Fi password).
EncodeResult encode_app_to_mcu(eeg_cap_proto::AppMain message);
EncodeResult encode_app_to_ble(eeg_cap_proto::AppBle message);
// A request of its own: takes the next id from MSG_ID_COUNTER for it, then encode_app_to_mcu; the
// same for the Bluetooth module with encode_app_to_ble. Both device links frame through these.
EncodeResult encode_request(eeg_cap_proto::AppMain message);
EncodeResult encode_ble_request(eeg_cap_proto::AppBle message);

// Two frames in one buffer: stop EEG acquisition, then lead-off acquisition for the chip. Takes two
// ids from MSG_ID_COUNTER and returns the second.
EncodeResult encode_leadoff_check(std::uint8_t chip, std::uint8_t ac_freq, std::uint8_t current);

}  // namespace ze_zidev_ivo::proto::eeg_cap
