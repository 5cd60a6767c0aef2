/*
 * Carries out scan, connect, disconnect and write requests that arrive with ids as text. The three
 * device requests first fetch the stored adapter, then parse the id, and end early if either is
 * unusable. A returned error means only that text did not parse; failures of the link itself are
 * logged, and a failed connect is also reported as a Disconnected state. A successful connect
 * leaves behind a task that delivers the device's notifications.
 */
#include "ble/lib.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "ble/core.hpp"
#include "ble/event_slots.hpp"
#include "runtime/runtime.hpp"

namespace ze_zidev_ivo::ble {
namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::ble::lib";

using base::Quoted;

Result<PeripheralId> parse_peripheral_id(std::string_view text) {
    auto uuid = parse_uuid(text);
    if (!uuid.ok()) {
        return base::Err{std::move(uuid).error()};
    }
    return PeripheralId{uuid.value()};
}

// What an operation on one peripheral starts from. No adapter is not an error: it is logged, and
// the operation ends without one (adapter null).
struct Target {
    std::shared_ptr<Adapter> adapter;
    PeripheralId id{};
};

// The adapter first, then the id: without an adapter even a bad id only logs.
asio::awaitable<Result<Target>> adapter_then_id(const std::string& peripheral_id) {
    auto adapter = co_await get_central_adapter();
    if (!adapter) {
        // An empty Target is a success value, so each caller has to test adapter before using it.
        ZE_ERROR(TARGET, "No central adapter available.");
        co_return Target{};
    }
    auto parsed = parse_peripheral_id(peripheral_id);
    if (!parsed.ok()) {
        co_return base::Err{std::move(parsed).error()};
    }
    co_return Target{std::move(*adapter), parsed.value()};
}

// Steps from the lookup to the device information; on failure after this call opened the link,
// that link is closed again (nothing would read it). A link that was up before the call belongs
// to an earlier connect and stays.
asio::awaitable<Status> connect_steps(Adapter& adapter, const PeripheralId& id,
                                      std::shared_ptr<Peripheral>& peripheral,
                                      std::optional<Result<NotificationReceiver>>& stream) {
    auto found = co_await adapter.peripheral(id);
    if (!found.ok()) {
        // The backend's own error text is replaced by this fixed one, which connect_ble then logs.
        co_return base::Err{Error{"Peripheral not found."}};
    }
    peripheral = std::move(found).value();
    auto connected = co_await peripheral->connect();
    if (!connected.ok()) {
        co_return base::Err{connected.error()};
    }
    const bool opened = connected.value() == Peripheral::Link::Opened;
    Status status = co_await peripheral->discover_services();
    if (status.ok()) {
        // Taken before the subscriptions, so a notification sent right after them is not lost.
        stream.emplace(co_await peripheral->notifications());
        status = co_await subscribe_characteristics(*peripheral);
    }
    if (!status.ok()) {
        if (opened) {
            // A failure to close is only logged, so the caller still gets the error that made the
            // connect fail.
            Status closed = co_await peripheral->disconnect();
            if (!closed.ok()) {
                ZE_WARN(TARGET, "Failed to disconnect after a failed connect: {}", closed.error().text);
            }
        }
        co_return status;
    }
    // Reading the information costs several steps on the device side of the call, so it is skipped
    // when no callback would take it. It returns no status and so cannot turn the connect into a
    // failure.
    if (has_device_info_callback()) {
        co_await read_device_info(*peripheral, id);
    }
    co_return base::Unit{};
}

}  // namespace

Result<Uuid> parse_uuid(std::string_view text) {
    if (auto uuid = Uuid::parse(text)) {
        return *uuid;
    }
    return base::Err{Error{fmt::format("{} does not parse as a UUID", Quoted{text})}};
}

asio::awaitable<Status> start_scan_with_uuid_texts(std::vector<std::string> texts) {
    std::vector<Uuid> uuids;
    uuids.reserve(texts.size());
    // Every text is parsed before the scan is touched: with one good and one bad text the call
    // returns the error and starts no scan, not even for the good one.
    for (const std::string& t : texts) {
        auto u = parse_uuid(t);
        if (!u.ok()) {
            co_return base::Err{std::move(u).error()};
        }
        uuids.push_back(u.value());
    }
    co_await start_scan_with_uuids(std::move(uuids));
    co_return base::Unit{};
}

asio::awaitable<Status> connect_ble(std::string peripheral_id) {
    auto target = co_await adapter_then_id(peripheral_id);
    if (!target.ok()) {
        co_return base::Err{std::move(target).error()};
    }
    if (!target.value().adapter) {
        co_return base::Unit{};
    }
    // These names refer into target, which lives in the coroutine frame, so they stay valid across
    // the awaits below.
    const auto& [adapter, id] = target.value();
    ZE_INFO(TARGET, "connect_ble, peripheral_id: {}", id);
    run_connection_state_callback(id, ConnectionState::Connecting);

    std::shared_ptr<Peripheral> peripheral;
    std::optional<Result<NotificationReceiver>> stream;
    auto status = co_await connect_steps(*adapter, id, peripheral, stream);
    // The caller gets success even here; it learns of the failure from the Disconnected state that
    // follows Connecting.
    if (!status.ok()) {
        ZE_ERROR(TARGET, "Failed to connect to peripheral: {}", status.error().text);
        run_connection_state_callback(id, ConnectionState::Disconnected);
        co_return base::Unit{};
    }
    // The task shares ownership of the peripheral and so keeps it alive after this coroutine ends.
    // It is spawned before Connected is reported and is not awaited.
    runtime::shared().spawn(peripheral_notification_task(peripheral, std::move(*stream)));
    ZE_INFO(TARGET, "Successfully connected to peripheral: {}", Quoted{peripheral_id});
    run_connection_state_callback(id, ConnectionState::Connected);
    co_return base::Unit{};
}

asio::awaitable<Status> disconnect_ble(std::string peripheral_id) {
    auto target = co_await adapter_then_id(peripheral_id);
    if (!target.ok()) {
        co_return base::Err{std::move(target).error()};
    }
    if (!target.value().adapter) {
        co_return base::Unit{};
    }
    const auto& [adapter, id] = target.value();
    ZE_INFO(TARGET, "disconnect_ble, peripheral_id: {}", id);
    run_connection_state_callback(id, ConnectionState::Disconnecting);

    // Preset to the lookup failure, so only a peripheral that was found replaces it. This function
    // reports Disconnecting alone and leaves the final state unreported.
    Status status = base::Err{Error{"Peripheral not found."}};
    auto peripheral = co_await adapter->peripheral(id);
    if (peripheral.ok()) {
        status = co_await peripheral.value()->disconnect();
    }
    if (status.ok()) {
        ZE_INFO(TARGET, "Successfully disconnected from peripheral: {}", id);
    } else {
        ZE_ERROR(TARGET, "Failed to disconnect from peripheral: {}", status.error().text);
    }
    co_return base::Unit{};
}

asio::awaitable<Status> write_value(std::string peripheral_id, Bytes data, WriteType type) {
    auto target = co_await adapter_then_id(peripheral_id);
    if (!target.ok()) {
        co_return base::Err{std::move(target).error()};
    }
    if (!target.value().adapter) {
        co_return base::Unit{};
    }
    const auto& [adapter, id] = target.value();
    ZE_TRACE(TARGET, "write_value, peripheral_id: {}, data: {}", id, base::BytesHex{data});
    ZE_TRACE(TARGET, "Writing value to peripheral...");
    // data is a by-value parameter kept in this coroutine's frame, so the view passed here
    // outlives the whole write. With pieces of 20 bytes, 45 bytes go out as 20, 20 and 5.
    auto status = co_await write_to_peripheral(*adapter, id, data, type);
    if (!status.ok()) {
        ZE_ERROR(TARGET, "Write value process failed: {}", status.error().text);
    }
    co_return base::Unit{};
}

}  // namespace ze_zidev_ivo::ble
