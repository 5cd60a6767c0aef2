#include "eeg_cap/dispatch.hpp"

#include <atomic>
#include <string>
#include <variant>

#include "base/log.hpp"
#include "base/text.hpp"
#include "eeg_cap/data.hpp"
#include "eeg_cap/leadoff.hpp"
#include "proto/schema/json.hpp"

namespace ze_zidev_ivo::eeg_cap {
namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::eeg_cap::data";

std::atomic<bool (*)() noexcept> SINK_IS_SET{nullptr};
std::atomic<void (*)(std::string_view) noexcept> SINK_DELIVER{nullptr};
std::atomic<ImpedanceHandler> IMPEDANCE_HANDLER{&handle_impedance_data};

}  // namespace

void set_msg_resp_sink(MsgRespSink sink) noexcept {
    SINK_DELIVER.store(sink.deliver, std::memory_order_release);
    SINK_IS_SET.store(sink.is_set, std::memory_order_release);
}

void set_impedance_handler(ImpedanceHandler handler) noexcept {
    IMPEDANCE_HANDLER.store(handler, std::memory_order_release);
}

void update_eeg_config_from(const eeg_cap_proto::EegConfig& config) {
    if (!update_eeg_config({config.freq, config.gain, config.source})) {
        return;
    }
    if (base::level_enabled(base::Level::Info)) {
        std::string json = proto::json_buffer();
        // A code without a name has no JSON text: the record is left out, the change stands.
        if (proto::serialize_eeg_config(json, config).ok()) {
            ZE_INFO(TARGET, "Updated eeg config: {}", base::Quoted{json});
        }
    }
}

bool route_main_app(const eeg_cap_proto::MainApp& message) {
    if (!message.eeg) {
        if (message.imu && message.imu->data) {
            store_imu_data(*message.imu->data);
            return false;
        }
        return true;
    }
    const eeg_cap_proto::EegAcqResponse& eeg = *message.eeg;
    if (eeg.config) {
        update_eeg_config_from(*eeg.config);
    }
    if (!eeg.data) {
        return true;
    }
    if (eeg.data->lead_off_chip != 0) {
        if (ImpedanceHandler handler = IMPEDANCE_HANDLER.load(std::memory_order_acquire)) {
            handler(*eeg.data);
        }
        return false;
    }
    store_eeg_data(*eeg.data);
    return false;
}

void report_lag(std::uint64_t skipped) {
    ZE_ERROR(TARGET, "Message stream lagged behind, {} messages skipped", skipped);
}

void invoke_msg_resp_callback(const proto::ParsedMessage& message) {
    const auto is_set = SINK_IS_SET.load(std::memory_order_acquire);
    if (is_set == nullptr || !is_set()) {
        return;
    }
    std::string json = proto::json_buffer();
    const proto::JsonResult written = std::visit(
        [&](const auto& m) { return proto::write_json_variant(json, message.variant_name(), m); },
        message.message);
    if (!written.ok()) {
        ZE_ERROR(TARGET, "Message dropped, its JSON text cannot be built: {}", written.error().message);
        return;
    }
    SINK_DELIVER.load(std::memory_order_acquire)(json);
}

void dispatch_message(const proto::ParsedMessage& message) {
    if (const auto* main_app = std::get_if<eeg_cap_proto::MainApp>(&message.message)) {
        if (route_main_app(*main_app)) {
            invoke_msg_resp_callback(message);
        }
        return;
    }
    ZE_INFO(TARGET, "Received message: {}", message);
    invoke_msg_resp_callback(message);
}

asio::awaitable<void> message_dispatch_task(proto::MessageReceiver receiver) {
    for (;;) {
        // Everything already due is handled before the task waits again, so a batch of messages
        // published together costs one wake-up.
        auto item = receiver.try_recv();
        if (!item.ok() && item.error().kind == runtime::RecvError::Empty) {
            item = co_await receiver.recv();
        }
        if (item.ok()) {
            dispatch_message(item.value()->message);
            continue;
        }
        if (item.error().kind == runtime::RecvError::Lagged) {
            report_lag(item.error().lagged);
            continue;
        }
        co_return;
    }
}

}  // namespace ze_zidev_ivo::eeg_cap
