// The protocol errors of frame handling and payload decoding. Module and version fields hold the
// raw byte from the frame.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "proto/schema/codec.hpp"
#include "proto/families.hpp"
#include "proto/schema/log_text.hpp"

namespace ze_zidev_ivo::proto {

namespace proto_error {
// This is the variant's first alternative, so a default-constructed ProtoError holds it.
struct UnknownProtoType {
    MsgType msg_type;
};
struct UnsupportedHeaderVersion {
    MsgType msg_type;
    std::uint8_t version;
};
// It has the same two members as the header version error; which alternative the variant holds is
// what tells the two apart.
struct UnsupportedPayloadVersion {
    MsgType msg_type;
    std::uint8_t version;
};
struct InvalidSourceModule {
    MsgType msg_type;
    std::uint8_t source;
};
struct InvalidDestinationModule {
    MsgType msg_type;
    std::uint8_t destination;
};
// Carries both raw bytes, while the two types before it carry one each.
struct InvalidModule {
    MsgType msg_type;
    std::uint8_t source;
    std::uint8_t destination;
};
// Keeps the codec's failure whole, with its description and the field path, innermost entry first.
struct DecodingError {
    DecodeFailure failure;
};
struct JsonError {
    std::string message;
};
}  // namespace proto_error

struct ProtoError {
    // Exactly one cause at a time. Code that visits the variant with one handler per type must
    // gain a handler when an alternative is added.
    std::variant<proto_error::UnknownProtoType, proto_error::UnsupportedHeaderVersion,
                 proto_error::UnsupportedPayloadVersion, proto_error::InvalidSourceModule,
                 proto_error::InvalidDestinationModule, proto_error::InvalidModule,
                 proto_error::DecodingError, proto_error::JsonError>
        error;
};

// UnknownProtoType(Pellix), InvalidModule(Zorven, 1, 0), DecodingError(DecodeFailure { .. }).
void append_log_text(std::string& out, const ProtoError& error);

}  // namespace ze_zidev_ivo::proto

template <>
struct fmt::formatter<ze_zidev_ivo::proto::ProtoError>
    : ze_zidev_ivo::proto::detail::AppendLogTextFormatter<ze_zidev_ivo::proto::ProtoError> {};
