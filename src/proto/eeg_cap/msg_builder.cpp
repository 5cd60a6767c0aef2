/*
 * Turns EEG-cap requests into framed bytes and received payloads into typed messages. A builder
 * makes the request, encode_request or encode_ble_request stamps a fresh id on it, and
 * encode_app_to_mcu or encode_app_to_ble logs it and passes it to frame_request for serialising
 * and framing. Calling the encode_app_to functions directly keeps the msg_id already in the
 * message, so the caller must have set it.
 */
#include "proto/eeg_cap/msg_builder.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "proto/schema/codec.hpp"
#include "proto/schema/json.hpp"

namespace ze_zidev_ivo::proto::eeg_cap {
namespace {

namespace ecp = eeg_cap_proto;
using base::Level;

constexpr std::string_view ENCODE_TARGET = "ze_zidev_ivo::proto::eeg_cap::msg_builder::eeg_cap_msg_builder";

// Reads the id from the message itself, so the id returned matches the one serialised into the
// frame. The only failure passed on is the one build_frame reports.
template <typename T>
EncodeResult frame_request(const T& message, ModuleId destination) {
    const std::uint32_t msg_id = message.msg_id;
    const MsgBuilder& builder = eeg_cap_msg_builder();
    const std::vector<std::uint8_t> payload = encode_to_vec(message);
    auto frame = build_frame(builder, payload, static_cast<std::uint8_t>(destination));
    if (!frame.ok()) {
        return base::Err{frame.error()};
    }
    return EncodedRequest{msg_id, std::move(frame).value()};
}

ecp::AppMain eeg_request(ecp::EegAcqRequest eeg) {
    ecp::AppMain m;
    m.eeg = std::move(eeg);
    return m;
}

ecp::AppMain imu_request(ecp::ImuAcqRequest imu) {
    ecp::AppMain m;
    m.imu = std::move(imu);
    return m;
}

// An optional BoolValue has three states: absent, TRUE and FALSE. FALSE is an explicit off, while
// an unset field says nothing, so the two are not interchangeable.
constexpr ecp::BoolValue TRUE{true};
constexpr ecp::BoolValue FALSE{false};

}  // namespace

ecp::AppMain device_info_request() {
    ecp::AppMain m;
    m.device_info_req = TRUE;
    return m;
}

ecp::AppMain get_eeg_config_request() {
    return eeg_request({.config_req = TRUE, .lead_off_req = TRUE, .mode_req = TRUE});
}

ecp::AppMain set_eeg_config_request(ecp::EegSampleRate freq, ecp::EegSignalGain gain, ecp::EegSignalSource source) {
    ecp::EegConfig config;
    config.freq = static_cast<std::int32_t>(freq);
    config.gain = static_cast<std::int32_t>(gain);
    config.source = static_cast<std::int32_t>(source);
    // The new settings travel with enable FALSE, so changing the config also asks for acquisition
    // to be off; streaming afterwards takes a separate start_eeg_stream_request.
    return eeg_request({.config = config, .enable = FALSE});
}

ecp::AppMain start_eeg_stream_request() {
    return eeg_request({.enable = TRUE, .mode = static_cast<std::int32_t>(ecp::EegMode::Normal)});
}

ecp::AppMain stop_eeg_stream_request() { return eeg_request({.enable = FALSE}); }

ecp::AppMain get_imu_config_request() { return imu_request({.config_req = TRUE}); }

ecp::AppMain set_imu_config_request(ecp::ImuSampleRate freq) {
    ecp::ImuConfig config;  // every other field at its default, no correction
    config.freq = static_cast<std::int32_t>(freq);
    return imu_request({.config = config});
}

ecp::AppMain start_imu_stream_request() { return imu_request({.enable = TRUE}); }

ecp::AppMain stop_imu_stream_request() { return imu_request({.enable = FALSE}); }

base::Result<ParsedMessage, ProtoError> parse_message(std::uint8_t source, std::uint8_t destination,
                                                      std::span<const std::uint8_t> payload) {
    ParsedMessage message;
    // The decoder fills message in place and returns an optional error, so an empty result means
    // success.
    if (auto error = decode_module_payload(message, source, destination, payload, ByteFields::Copy)) {
        return base::Err{std::move(*error)};
    }
    return message;
}

EncodeResult encode_app_to_mcu(ecp::AppMain message) {
    // The level is tested first so that no JSON is built when Info is off. A serialising failure
    // drops only the log record; the frame is still built.
    if (base::level_enabled(Level::Info)) {
        std::string json = json_buffer();
        if (serialize_app_main(json, message).ok()) {
            ZE_LOG_AT(Level::Info, ENCODE_TARGET, 196, "encode_app_to_mcu: {}", base::Quoted{json});
        }
    }
    return frame_request(message, ModuleId::MCU);
}

EncodeResult encode_app_to_ble(ecp::AppBle message) {
    if (base::level_enabled(Level::Info)) {
        std::string json = json_buffer();
        // omit_password must stay set here, because the JSON text goes straight into the log.
        if (serialize_app_ble(json, message, JsonOptions{.omit_password = true}).ok()) {
            ZE_LOG_AT(Level::Info, ENCODE_TARGET, 207, "encode_app_to_ble: {}", base::Quoted{json});
        }
    }
    return frame_request(message, ModuleId::BLE);
}

EncodeResult encode_request(ecp::AppMain message) {
    // Overwrites any id the caller put in the message.
    message.msg_id = next_msg_id();
    return encode_app_to_mcu(std::move(message));
}

EncodeResult encode_ble_request(ecp::AppBle message) {
    message.msg_id = next_msg_id();
    return encode_app_to_ble(std::move(message));
}

EncodeResult encode_leadoff_check(std::uint8_t chip, std::uint8_t ac_freq, std::uint8_t current) {
    auto first = encode_request(stop_eeg_stream_request());

    ecp::AppMain start;
    start.msg_id = next_msg_id();
    auto& eeg = start.eeg.emplace();
    eeg.lead_off = ecp::EegLeadOffConfig{chip, ac_freq, current, 0, 1};
    eeg.enable = ecp::BoolValue{true};
    eeg.mode = 2;
    // Both requests are encoded before either result is checked, so two ids are used up even when
    // the first one fails.
    auto second = encode_app_to_mcu(std::move(start));

    if (!first.ok()) {
        return first;
    }
    if (!second.ok()) {
        return second;
    }
    EncodedRequest both = std::move(second).value();
    auto& frames = first.value().frame;
    // The start frame is appended to the stop frame's buffer, which then becomes the result's
    // frame. The stop bytes therefore go out first, while msg_id stays that of the start request.
    frames.insert(frames.end(), both.frame.begin(), both.frame.end());
    both.frame = std::move(frames);
    return both;
}

}  // namespace ze_zidev_ivo::proto::eeg_cap
