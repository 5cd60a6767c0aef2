/*
 * Writes a protocol error as log text: the name of its kind, then its fields in round brackets,
 * separated by commas. Each kind has its own branch, chosen at compile time, which opens the
 * bracket and leaves it open; one shared step at the end closes it.
 */
#include "proto/proto_error.hpp"

namespace ze_zidev_ivo::proto {

void append_log_text(std::string& out, const ProtoError& error) {
    using namespace proto_error;
    auto head = [&](std::string_view name, MsgType t) {
        out.append(name);
        out.push_back('(');
        out.append(msg_type_name(t));
    };
    // fmt prints an unsigned 8-bit value as a number, not as a character, so 10 becomes ", 10".
    auto byte = [&](std::uint8_t b) {
        out.append(", ");
        fmt::format_to(std::back_inserter(out), "{}", b);
    };
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // Must be if constexpr: the kinds have different fields, and with a plain if,
            // e.version would not compile for a kind that lacks it.
            if constexpr (std::is_same_v<E, UnknownProtoType>) {
                head("UnknownProtoType", e.msg_type);
            } else if constexpr (std::is_same_v<E, UnsupportedHeaderVersion>) {
                head("UnsupportedHeaderVersion", e.msg_type);
                byte(e.version);
            } else if constexpr (std::is_same_v<E, UnsupportedPayloadVersion>) {
                head("UnsupportedPayloadVersion", e.msg_type);
                byte(e.version);
            } else if constexpr (std::is_same_v<E, InvalidSourceModule>) {
                head("InvalidSourceModule", e.msg_type);
                byte(e.source);
            } else if constexpr (std::is_same_v<E, InvalidDestinationModule>) {
                head("InvalidDestinationModule", e.msg_type);
                byte(e.destination);
            } else if constexpr (std::is_same_v<E, InvalidModule>) {
                head("InvalidModule", e.msg_type);
                byte(e.source);
                byte(e.destination);
            } else if constexpr (std::is_same_v<E, DecodingError>) {
                out.append("DecodingError(");
                proto::append_log_text(out, e.failure);
            } else {
                // Takes every kind not named above, so a new one with a `message` field would be
                // printed as JsonError until it gets its own branch.
                out.append("JsonError(");
                out.append(e.message);
            }
        },
        error.error);
    out.push_back(')');
}

}  // namespace ze_zidev_ivo::proto
