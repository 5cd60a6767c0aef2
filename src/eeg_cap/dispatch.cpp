#include "eeg_cap/dispatch.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/hook.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "eeg_cap/data.hpp"
#include "eeg_cap/leadoff.hpp"
#include "proto/schema/json.hpp"

namespace ze_zidev_ivo::eeg_cap {
namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::eeg_cap::data";

base::Hook<bool() noexcept> SINK_IS_SET;
base::Hook<void(std::string_view) noexcept> SINK_DELIVER;
base::Hook<void(const eeg_cap_proto::EegData&)> IMPEDANCE_HANDLER{&handle_impedance_data};

// Guards DISPATCHED_CHANNELS; a leaf of level 4 (runtime/runtime.hpp): nothing is taken, logged
// or called while it is held.
base::ForkMutex DISPATCHED_MUTEX{base::LockRank::Leaf};
// The channel keys of the running dispatch tasks, one entry per channel.
std::vector<const void*> DISPATCHED_CHANNELS;

// A channel's place in DISPATCHED_CHANNELS, given up when the task's frame goes (also when it is
// destroyed unrun). It holds the key, so the address stays that channel's until then.
class ChannelClaim {
public:
    explicit ChannelClaim(std::shared_ptr<const void> key) noexcept : key_(std::move(key)) {}
    ChannelClaim(ChannelClaim&& other) noexcept = default;
    ChannelClaim& operator=(ChannelClaim&&) = delete;
    ~ChannelClaim() {
        if (!key_) {
            return;
        }
        std::lock_guard lock(DISPATCHED_MUTEX);
        std::erase(DISPATCHED_CHANNELS, key_.get());
    }

    // Takes the channel's place; false (and an empty claim) when a task holds it already.
    static ChannelClaim take(std::shared_ptr<const void> key) {
        std::lock_guard lock(DISPATCHED_MUTEX);
        if (std::find(DISPATCHED_CHANNELS.begin(), DISPATCHED_CHANNELS.end(), key.get()) != DISPATCHED_CHANNELS.end()) {
            return ChannelClaim(nullptr);
        }
        DISPATCHED_CHANNELS.push_back(key.get());
        return ChannelClaim(std::move(key));
    }
    explicit operator bool() const noexcept { return key_ != nullptr; }

private:
    std::shared_ptr<const void> key_;
};

asio::awaitable<void> claimed_dispatch_task([[maybe_unused]] ChannelClaim claim, proto::MessageReceiver receiver) {
    co_await message_dispatch_task(std::move(receiver));
}

}  // namespace

void set_msg_resp_sink(MsgRespSink sink) noexcept {
    SINK_DELIVER.set(sink.deliver);
    SINK_IS_SET.set(sink.is_set);
}

void set_impedance_handler(ImpedanceHandler handler) noexcept {
    IMPEDANCE_HANDLER.set(handler);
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
        if (ImpedanceHandler handler = IMPEDANCE_HANDLER.get()) {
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
    const auto is_set = SINK_IS_SET.get();
    if (is_set == nullptr || !is_set()) {
        return;
    }
    std::string json = proto::json_buffer();
    const proto::JsonResult written = proto::serialize_parsed_message(json, message);
    if (!written.ok()) {
        ZE_ERROR(TARGET, "Message dropped, its JSON text cannot be built: {}", written.error().message);
        return;
    }
    SINK_DELIVER.get()(json);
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

bool start_message_dispatch(const runtime::Runtime& runtime, const proto::MessageParser& parser) {
    ChannelClaim claim = ChannelClaim::take(parser.channel_key());
    if (!claim) {
        return false;
    }
    runtime.spawn(claimed_dispatch_task(std::move(claim), parser.subscribe()));
    return true;
}

}  // namespace ze_zidev_ivo::eeg_cap
