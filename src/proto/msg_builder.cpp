/*
 * Turns a payload into one wire frame: the prefix, the length, three routing bytes when the header
 * version is 2, the payload, then a CRC over all that precedes it. The parts that stay the same
 * from frame to frame come from a shared builder that build_frame only reads.
 */
#include "proto/msg_builder.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "utils/crc/crc.hpp"

namespace ze_zidev_ivo::proto {
namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::proto::msg_builder";

MsgBuilder make_eeg_cap_builder() {
    const HeaderForm form = header_form(MsgType::Zorven);
    MsgBuilder b{{form.prefix.begin(), form.prefix.begin() + form.prefix_len}, MsgType::Zorven,
                 form.header_version, 0};
    ZE_LOG_AT(base::Level::Debug, TARGET, 30,
              "BuilderType: {:?}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}",
              b.builder_type, static_cast<unsigned>(b.builder_type), b.header_version,
              base::BytesDec{b.header_prefix});
    return b;
}

}  // namespace

const MsgBuilder& eeg_cap_msg_builder() {
    // A function-local static: its initialiser, and so the Debug record, runs once even when
    // several threads make the first call together.
    static const MsgBuilder EEG_CAP_MSG_BUILDER = make_eeg_cap_builder();
    return EEG_CAP_MSG_BUILDER;
}

base::Result<std::vector<std::uint8_t>, PayloadTooLong> build_frame(const MsgBuilder& builder,
                                                                   std::span<const std::uint8_t> payload,
                                                                   std::uint8_t destination) {
    // Tested before any length byte is written, since 65,536 would go out as 00 00.
    if (payload.size() > MAX_PAYLOAD_LEN) {
        ZE_ERROR(TARGET, "Payload of {} bytes does not fit in a frame (at most {})", payload.size(),
                 MAX_PAYLOAD_LEN);
        return base::Err{PayloadTooLong{payload.size()}};
    }
    std::vector<std::uint8_t> frame;
    // 5 is two length bytes plus the three of version 2, and the last 2 is the CRC.
    frame.reserve(builder.header_prefix.size() + 5 + payload.size() + 2);
    frame.insert(frame.end(), builder.header_prefix.begin(), builder.header_prefix.end());
    // Low byte first: 300 is 0x012C and goes out as 2C 01.
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    if (builder.header_version == 2) {
        frame.push_back(static_cast<std::uint8_t>(ModuleId::APP));
        frame.push_back(destination);
        frame.push_back(builder.reserved_byte);
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Taken before its own two bytes are appended, so it covers the prefix, length and routing
    // bytes as well as the payload.
    const std::uint16_t crc = utils::crc16_modbus(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xff));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

}  // namespace ze_zidev_ivo::proto
