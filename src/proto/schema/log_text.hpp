// One-line log text of the eeg_cap_proto messages and of DecodeFailure: every field, defaults
// included, enumeration codes by their text names, WpaConfig.password never written.
//   EegSample { timestamp: 7, data: [1, 2, 3] }
// fmt formats every message and DecodeFailure this way, with "{}" or "{:?}".
#pragma once

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "proto/schema/eeg_cap_proto.hpp"
#include "proto/schema/codec.hpp"

namespace ze_zidev_ivo::proto {

template <Message T>
void append_log_text(std::string& out, const T& message);

void append_log_text(std::string& out, const DecodeFailure& failure);

template <typename T>
std::string log_text(const T& value) {
    std::string out;
    append_log_text(out, value);
    return out;
}

#define ZE_PROTO_DECLARE_LOG_TEXT(T) \
    extern template void append_log_text(std::string&, const eeg_cap_proto::T&);
ZE_EEG_CAP_PROTO_MESSAGES(ZE_PROTO_DECLARE_LOG_TEXT)
#undef ZE_PROTO_DECLARE_LOG_TEXT

namespace detail {

struct LogTextFormatter {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            ++it;
        }
        return it;
    }
};

// fmt::formatter base for any type with an append_log_text overload found by argument lookup.
template <typename T>
struct AppendLogTextFormatter : LogTextFormatter {
    template <typename Ctx>
    auto format(const T& value, Ctx& ctx) const {
        std::string text;
        append_log_text(text, value);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

}  // namespace detail
}  // namespace ze_zidev_ivo::proto

template <ze_zidev_ivo::proto::Message T>
struct fmt::formatter<T> : ze_zidev_ivo::proto::detail::LogTextFormatter {
    template <typename Ctx>
    auto format(const T& message, Ctx& ctx) const {
        std::string text;
        ze_zidev_ivo::proto::append_log_text(text, message);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

template <>
struct fmt::formatter<ze_zidev_ivo::proto::DecodeFailure>
    : ze_zidev_ivo::proto::detail::AppendLogTextFormatter<ze_zidev_ivo::proto::DecodeFailure> {};
