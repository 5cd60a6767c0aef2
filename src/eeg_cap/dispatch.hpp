// The message-dispatch task: reads one subscription of a parser's message channel and routes
// every message. EEG samples go to the EEG buffer, IMU records to the IMU buffer, lead-off data to
// the impedance computation, a reported EEG configuration to the stored one, and every other
// message to the application's msg_resp callback as JSON text.
#pragma once

#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "proto/schema/eeg_cap_proto.hpp"
#include "proto/parsed_message.hpp"
#include "proto/msg_parser.hpp"
#include "runtime/runtime.hpp"

namespace ze_zidev_ivo::eeg_cap {

// Where messages that are not sample data go. The Python layer installs one at start-up; without
// it such messages are dropped.
struct MsgRespSink {
    // Whether a callback is registered; asked first, so no JSON text is built for nobody.
    bool (*is_set)() noexcept = nullptr;
    // Hands one JSON text to the callback. Called with no lock of the data path held.
    void (*deliver)(std::string_view json) noexcept = nullptr;
};
void set_msg_resp_sink(MsgRespSink sink) noexcept;

// Where EEG data that names a lead-off chip goes: the impedance computation (handle_impedance_data)
// unless replaced; with nullptr such data is dropped.
using ImpedanceHandler = void (*)(const eeg_cap_proto::EegData& data);
void set_impedance_handler(ImpedanceHandler handler) noexcept;

// The routing of one MainApp: updates the EEG configuration and stores or hands over its sample
// data. Returns whether the message itself goes on to msg_resp.
bool route_main_app(const eeg_cap_proto::MainApp& message);

// Stores the configuration; on a change empties the EEG buffer and logs the new configuration.
void update_eeg_config_from(const eeg_cap_proto::EegConfig& config);

// The record for a subscription that fell behind the channel.
void report_lag(std::uint64_t skipped);

// Delivers the message's JSON text to the msg_resp callback, if one is set. A message whose JSON
// text cannot be built (a code without a name) is dropped with an Error record.
void invoke_msg_resp_callback(const proto::ParsedMessage& message);

// What the dispatch task does with one message.
void dispatch_message(const proto::ParsedMessage& message);

// Runs until the channel ends (the parser and every copy of it are gone). The device id of the
// items is not used: the stores are process-wide.
asio::awaitable<void> message_dispatch_task(proto::MessageReceiver receiver);

// Starts a dispatch task on the parser's channel unless one runs there already, so every message
// is stored or delivered once however often this is called; a cancelled caller that retries
// cannot add a second. The task subscribes now: what was published before is not seen. Returns
// whether it started one.
bool start_message_dispatch(const runtime::Runtime& runtime, const proto::MessageParser& parser);

}  // namespace ze_zidev_ivo::eeg_cap
