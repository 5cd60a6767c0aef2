/*
 * Keeps one adapter and one scan flag per process and turns backend events into calls of the
 * registered callbacks. init_ble_adapter has to succeed first: it stores the first adapter and
 * spawns the listener, which logs events and, while a scan runs, forwards discoveries and
 * manufacturer data; disconnections are forwarded whether or not a scan runs. On a link, service
 * discovery comes before subscribe_characteristics, read_device_info and write_to_peripheral,
 * because they look characteristics up in the peripheral's discovered set.
 * peripheral_notification_task then passes received data and battery levels to callbacks until its
 * stream ends.
 */
#include "ble/core.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "ble/event_slots.hpp"
#include "ble/profile.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace ze_zidev_ivo::ble {
namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::ble::core";

using base::BytesDec;
using base::Level;
using base::Quoted;

// Lock order: SCAN_RUNNING before CENTRAL_ADAPTER; only the two scan operations hold both. Both are
// created on first use and never destroyed (tasks may still use them at exit). No record is emitted
// while either is held. Per process: in a forked child the parent's adapter (its D-Bus connection)
// and scan are not there, and a task of the parent may have held either lock at the fork.
struct CentralAdapterSlot {
    runtime::AsyncMutex mutex;  // guards adapter
    // Empty until init_ble_adapter has succeeded in this process; the scan operations then return
    // without doing anything.
    std::optional<std::shared_ptr<Adapter>> adapter;
};
struct ScanRunningSlot {
    runtime::AsyncMutex mutex;  // guards running
    // Set once the backend has accepted a start, cleared once it has accepted a stop. A failed
    // stop leaves it true, so stop_scan can be called again.
    bool running = false;
};

// The defaults double as "not known": a device whose payload is absent, too short or of another
// kind is reported with battery level 0 and not in pairing mode.
struct ManufacturerInfo {
    std::uint8_t battery_level = 0;
    bool is_in_pairing_mode = false;
};

// Runs until the adapter's event stream ends.
asio::awaitable<void> central_event_listener(std::shared_ptr<Adapter> adapter);
asio::awaitable<void> handle_manufacturer_data(Adapter& adapter, const PeripheralId& id, const ManufacturerData& data);
ManufacturerInfo parse_manufacturer_data(const ManufacturerData& data, bool is_vrdl, bool is_pellix);
// Never fails: a missing or unreadable characteristic gives the empty text.
asio::awaitable<std::string> read_characteristic_string(Peripheral& peripheral, const Uuid& uuid);

CentralAdapterSlot& CENTRAL_ADAPTER() {
    static base::PerProcess<CentralAdapterSlot> SLOT;
    return SLOT.get();
}
ScanRunningSlot& SCAN_RUNNING() {
    static base::PerProcess<ScanRunningSlot> SLOT;
    return SLOT.get();
}

// --- Debug forms of backend values in records -----------------------------------------------------

std::string uuid_list(const std::vector<Uuid>& uuids) {
    // An empty list gives "[]"; the separator goes before every element but the first, so none
    // trails.
    std::string out = "[";
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        if (i > 0) out += ", ";
        out += uuids[i].to_string();
    }
    out += "]";
    return out;
}

// {19286: [90, 1]}
std::string manufacturer_text(const ManufacturerData& data) {
    std::string out = "{";
    bool first = true;
    for (const auto& [company, payload] : data) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}: ", company);
        base::append_bytes_dec(out, payload);
    }
    out += "}";
    return out;
}

// Same shape as manufacturer_text with the UUID as key, so one entry with bytes 1 and 2 reads
// {<uuid>: [1, 2]}. Entries come in the map's key order.
std::string service_data_text(const ServiceData& data) {
    std::string out = "{";
    bool first = true;
    for (const auto& [uuid, payload] : data) {
        if (!first) out += ", ";
        first = false;
        out += uuid.to_string();
        out += ": ";
        base::append_bytes_dec(out, payload);
    }
    out += "}";
    return out;
}

std::string characteristic_text(const Characteristic& c) {
    // The set is copied into a vector because uuid_list takes one; the descriptors stay in sorted
    // order.
    std::string descriptors = uuid_list(std::vector<Uuid>(c.descriptors.begin(), c.descriptors.end()));
    // Doubled braces print as single literal ones. Properties are two hex digits: write (0x08)
    // with write without response (0x04) shows as 0x0c.
    return fmt::format("Characteristic {{ uuid: {}, service_uuid: {}, properties: 0x{:02x}, descriptors: {} }}",
                       c.uuid.to_string(), c.service_uuid.to_string(), c.properties, descriptors);
}

std::string_view central_state_name(CentralState s) {
    switch (s) {
        case CentralState::Unknown: return "Unknown";
        case CentralState::PoweredOn: return "PoweredOn";
        case CentralState::PoweredOff: return "PoweredOff";
    }
    // Reached only for a value outside the enumerators, which a cast from a raw code could
    // produce.
    return "Unknown";
}

// Some("name") / None
std::string optional_name_text(const std::optional<std::string>& name) {
    // The wrapper keeps an absent name apart from a device really called None, which prints as
    // Some("None").
    if (!name) return "None";
    std::string out = "Some(";
    base::append_quoted(out, *name);
    out += ")";
    return out;
}

// Shared by both callback paths, so they fill gaps alike: a missing name becomes
// DEFAULT_DEVICE_NAME and a missing RSSI becomes 0. A receiver of the result can't tell these from
// reported values.
ScanResult make_scan_result(const PeripheralId& id, const PeripheralProperties& p, ManufacturerInfo info) {
    return ScanResult{
        .id = id.uuid.to_string(),
        .name = p.local_name ? *p.local_name : std::string(DEFAULT_DEVICE_NAME),
        .rssi = p.rssi.value_or(0),
        .is_in_pairing_mode = info.is_in_pairing_mode,
        .battery_level = info.battery_level,
    };
}

// Lookup and properties; nothing when either fails or the backend has no properties.
asio::awaitable<std::optional<PeripheralProperties>> peripheral_properties(Adapter& adapter, const PeripheralId& id) {
    // Three outcomes fold into one empty result: unknown device, failed query, and a query that
    // succeeds with no properties. Callers drop the advertisement in each case and log nothing.
    auto peripheral = co_await adapter.peripheral(id);
    if (!peripheral.ok()) {
        co_return std::nullopt;
    }
    auto props = co_await peripheral.value()->properties();
    if (!props.ok()) {
        co_return std::nullopt;
    }
    co_return std::move(props).value();
}

// The checks run from cheapest to dearest: is anyone listening, is a scan running, and only then
// the backend queries.
asio::awaitable<void> discovery_path(Adapter& adapter, const PeripheralId& id) {
    if (!has_device_discovered_callback()) {
        co_return;
    }
    // The scan operations hold this mutex across their backend call, so this waits for a start in
    // progress. A device found while start_scan is still pending is therefore judged by the final
    // flag and not dropped too early.
    const bool scanning = co_await is_scan_running();
    if (!scanning) {
        co_return;
    }
    auto props = co_await peripheral_properties(adapter, id);
    if (!props) {
        co_return;
    }
    // A discovery event carries no manufacturer data, so battery level and pairing mode keep their
    // defaults here; the manufacturer data path supplies parsed values.
    run_device_discovered_callback(make_scan_result(id, *props, ManufacturerInfo{}));
}

// Same gates as discovery_path, but tied to the scan result callback, so either callback can be
// registered without the other.
asio::awaitable<void> manufacturer_data_path(Adapter& adapter, const PeripheralId& id, const ManufacturerData& data) {
    if (!has_scan_result_callback()) {
        co_return;
    }
    const bool scanning = co_await is_scan_running();
    if (!scanning) {
        co_return;
    }
    co_await handle_manufacturer_data(adapter, id, data);
}

// Logs the event and runs what needs no waiting. Kept out of the coroutine below: g++ 12
// mishandles variables declared in conditions around a co_await.
void log_event(const CentralEvent& ev) {
    if (auto* e = std::get_if<event::DeviceDiscovered>(&ev)) {
        ZE_INFO(TARGET, "DeviceDiscovered: {}", e->id);
    } else if (auto* e = std::get_if<event::DeviceUpdated>(&ev)) {
        ZE_TRACE(TARGET, "DeviceUpdated: {}", e->id);
    } else if (auto* e = std::get_if<event::DeviceConnected>(&ev)) {
        ZE_INFO(TARGET, "DeviceConnected: {}", e->id);
    } else if (auto* e = std::get_if<event::DeviceDisconnected>(&ev)) {
        ZE_INFO(TARGET, "DeviceDisconnected: {}", e->id);
        // Runs whatever the log level and without asking for a scan, since a link can drop at any
        // time.
        run_connection_state_callback(e->id, ConnectionState::Disconnected);
    } else if (auto* e = std::get_if<event::ManufacturerDataAdvertisement>(&ev)) {
        // The level is tested first so that the text of the payload isn't built for records that
        // would be discarded; advertisements repeat constantly during a scan.
        if (base::level_enabled(Level::Debug)) {
            ZE_DEBUG(TARGET, "ManufacturerDataAdvertisement: {}, {}", e->id, manufacturer_text(e->data));
        }
    } else if (auto* e = std::get_if<event::ServiceDataAdvertisement>(&ev)) {
        if (base::level_enabled(Level::Trace)) {
            ZE_TRACE(TARGET, "ServiceDataAdvertisement: {}, {}", e->id, service_data_text(e->data));
        }
    } else if (auto* e = std::get_if<event::ServicesAdvertisement>(&ev)) {
        if (base::level_enabled(Level::Trace)) {
            ZE_TRACE(TARGET, "ServicesAdvertisement: {}, {}", e->id, uuid_list(e->services));
        }
    } else if (auto* e = std::get_if<event::StateUpdate>(&ev)) {
        ZE_INFO(TARGET, "Central StateUpdate: {}", central_state_name(e->state));
    }
}

// Two event kinds need backend queries and go on to a coroutine; the others are finished once
// log_event returns. The references stay valid because the listener awaits this call before it
// receives again.
asio::awaitable<void> handle_event(Adapter& adapter, const CentralEvent& ev) {
    log_event(ev);
    if (std::holds_alternative<event::DeviceDiscovered>(ev)) {
        co_await discovery_path(adapter, std::get<event::DeviceDiscovered>(ev).id);
    } else if (std::holds_alternative<event::ManufacturerDataAdvertisement>(ev)) {
        const auto& e = std::get<event::ManufacturerDataAdvertisement>(ev);
        co_await manufacturer_data_path(adapter, e.id, e.data);
    }
}

}  // namespace

// --- Adapter and scanning -------------------------------------------------------------------------

asio::awaitable<void> init_ble_adapter() {
    // Failures up to the exchange below return early and leave the slot as it was, so an adapter
    // from an earlier successful call stays in use.
    auto manager = co_await create_manager();
    if (!manager.ok()) {
        co_return;
    }
    auto adapters = co_await manager.value()->adapters();
    if (!adapters.ok() || adapters.value().empty()) {
        co_return;
    }
    const std::vector<std::shared_ptr<Adapter>>& list = adapters.value();
    // Refers into the adapters result, which lives in this coroutine's frame across the awaits.
    // The slot and the listener each take their own shared pointer from it.
    const std::shared_ptr<Adapter>& first = list.front();
    if (base::level_enabled(Level::Info)) {
        auto info = co_await first->adapter_info();
        if (!info.ok()) {
            co_return;
        }
        ZE_INFO(TARGET, "Using adapter: {}", Quoted{info.value()});
    }
    for (std::size_t i = 1; i < list.size(); ++i) {
        if (base::level_enabled(Level::Debug)) {
            auto info = co_await list[i]->adapter_info();
            if (!info.ok()) {
                co_return;
            }
            ZE_DEBUG(TARGET, "Other adapter: {}", Quoted{info.value()});
        }
    }
    {
        // Declared before the guard so that it outlives the lock: if this was the last handle to
        // the old adapter, its destructor runs after the mutex is released.
        std::optional<std::shared_ptr<Adapter>> previous;
        auto guard = co_await CENTRAL_ADAPTER().mutex.lock();
        previous = std::exchange(CENTRAL_ADAPTER().adapter, first);
        guard.unlock();
    }
    // Logged after the unlock, in keeping with the rule that no record is emitted under these
    // locks.
    ZE_INFO(TARGET, "Central adapter initialized.");
    // Spawned and not awaited, because the listener runs until the event stream ends. It
    // subscribes when it starts, so events sent before that are not seen.
    runtime::shared().spawn(central_event_listener(first));
}

asio::awaitable<void> start_scan_with_uuids(std::vector<Uuid> uuids) {
    // Logged before the first lock is taken, and before uuids is moved into the filter.
    ZE_INFO(TARGET, "start_scan_with_uuids: {}", uuid_list(uuids));
    // Held until the backend has answered, so two concurrent starts can't both see running as
    // false: the second waits, then returns at the check below.
    auto scan_guard = co_await SCAN_RUNNING().mutex.lock();
    if (SCAN_RUNNING().running) {
        co_return;  // Scan already running.
    }
    auto adapter_guard = co_await CENTRAL_ADAPTER().mutex.lock();
    if (!CENTRAL_ADAPTER().adapter) {
        co_return;  // Central adapter not initialized.
    }
    // A named local because start_scan takes it by reference and it must live until the await
    // completes. An empty list scans for every device.
    ScanFilter filter{std::move(uuids)};
    auto status = co_await (*CENTRAL_ADAPTER().adapter)->start_scan(filter);
    // Takes the outcome directly: a refused start leaves the flag false, so a later call tries
    // again.
    SCAN_RUNNING().running = status.ok();
    scan_guard.unlock();
    adapter_guard.unlock();
}

asio::awaitable<void> stop_scan() {
    ZE_INFO(TARGET, "stop_scan");
    // Same lock order as start_scan_with_uuids; taking the adapter first could deadlock the two
    // against each other.
    auto scan_guard = co_await SCAN_RUNNING().mutex.lock();
    if (!SCAN_RUNNING().running) {
        co_return;  // Scan not running.
    }
    auto adapter_guard = co_await CENTRAL_ADAPTER().mutex.lock();
    if (!CENTRAL_ADAPTER().adapter) {
        co_return;  // Central adapter not initialized.
    }
    auto status = co_await (*CENTRAL_ADAPTER().adapter)->stop_scan();
    // The flag changes only on success; after a failure the scan still counts as running and
    // advertisements keep being forwarded.
    if (status.ok()) {
        SCAN_RUNNING().running = false;
    }
    scan_guard.unlock();
    adapter_guard.unlock();
}

// The handle is copied while the lock is held, and the caller then shares ownership: the adapter
// stays usable even if a later init_ble_adapter replaces it in the slot.
asio::awaitable<std::optional<std::shared_ptr<Adapter>>> get_central_adapter() {
    auto guard = co_await CENTRAL_ADAPTER().mutex.lock();
    co_return CENTRAL_ADAPTER().adapter;
}

// A snapshot: the flag may change as soon as the guard is gone. Must not be called by code that
// holds the SCAN_RUNNING mutex, as it would wait for itself.
asio::awaitable<bool> is_scan_running() {
    auto guard = co_await SCAN_RUNNING().mutex.lock();
    co_return SCAN_RUNNING().running;
}

// --- Central events -------------------------------------------------------------------------------

namespace {

// Takes the shared pointer by value so the coroutine frame keeps the adapter alive for the whole
// loop, independent of the slot.
asio::awaitable<void> central_event_listener(std::shared_ptr<Adapter> adapter) {
    ZE_INFO(TARGET, "Starting central event listener...");
    ZE_INFO(TARGET, "Initializing central event listener...");
    auto events = co_await adapter->events();
    if (!events.ok()) {
        ZE_WARN(TARGET, "Failed to initialize event listener: {}", events.error().text);
        co_return;
    }
    ZE_INFO(TARGET, "central.events listener started.");
    CentralEventReceiver& rx = events.value();
    for (;;) {
        auto next = co_await rx.recv();
        if (next.ok()) {
            // Awaited in place, so events are handled one at a time and in order. Slow queries or
            // callbacks hold up the next receive, and a long enough delay shows up as lag.
            co_await handle_event(*adapter, next.value());
            continue;
        }
        // Lag means the oldest events were overwritten in the ring; the receiver still works, so
        // the loop reports the loss and carries on. Any other error ends it.
        if (next.error().kind == runtime::RecvError::Lagged) {
            ZE_WARN(TARGET, "central.events lagged: {} events lost.", next.error().lagged);
            continue;
        }
        break;
    }
    ZE_INFO(TARGET, "central.events stopped.");
}

asio::awaitable<void> handle_manufacturer_data(Adapter& adapter, const PeripheralId& id, const ManufacturerData& data) {
    if (base::level_enabled(Level::Trace)) {
        ZE_TRACE(TARGET, "ManufacturerDataAdvertisement: {}, {}", id, manufacturer_text(data));
    }
    // The event holds only the payload; the services that decide how to read it, and the name and
    // RSSI, come from this query.
    auto props = co_await peripheral_properties(adapter, id);
    if (!props) {
        co_return;
    }
    const auto& services = props->services;
    // The advertised services select the payload layout, since the company identifier alone does
    // not tell the two kinds of device apart here.
    const bool is_vrdl = std::find(services.begin(), services.end(), VRDL_SERVICE_UUID) != services.end();
    const bool is_pellix = std::find(services.begin(), services.end(), PELLIX_SERVICE_UUID) != services.end();
    ManufacturerInfo info;
    if (is_vrdl || is_pellix) {
        ZE_WARN(TARGET, "is_vrdl: {}, is_pellix: {}", is_vrdl, is_pellix);
        info = parse_manufacturer_data(data, is_vrdl, is_pellix);
    }
    if (base::level_enabled(Level::Info)) {
        ZE_INFO(TARGET, "Device address: {}, name: {}, RSSI: {}, is_in_pairing_mode: {}, battery_level: {}",
                Quoted{id.uuid.to_string()}, optional_name_text(props->local_name), props->rssi.value_or(0),
                info.is_in_pairing_mode, info.battery_level);
    }
    // Runs for devices with neither service as well; their info is still the default, so they are
    // reported with battery level 0 and no pairing mode.
    run_scan_result_callback(make_scan_result(id, *props, info));
}

// Picks one payload by company identifier, then reads battery level and pairing flag at offsets
// that depend on the kind of device. The size checks come before the indexing, and a payload that
// is too short gives the defaults.
ManufacturerInfo parse_manufacturer_data(const ManufacturerData& data, bool is_vrdl, bool is_pellix) {
    // The secondary identifier is tried only when the primary is absent; a primary entry that is
    // too short is not made up for by a secondary one.
    auto it = data.find(COMPANY_ID_PRIMARY);
    if (it == data.end()) {
        it = data.find(COMPANY_ID_SECONDARY);
    }
    if (it == data.end()) {
        ZE_WARN(TARGET, "No manufacturer data found.");
        return {};
    }
    const Bytes& p = it->second;
    // Payload [90, 1] gives battery level 90 in pairing mode; [90, 2] gives 90 without it, as only
    // the exact value 1 counts. When both flags are set, this layout wins.
    if (is_vrdl && p.size() >= 2) {
        return {p[0], p[1] == 1};
    }
    // The same two values sit at offsets 6 and 7, so eight bytes are the least that can be read:
    // [0, 0, 0, 0, 0, 0, 75, 1] gives 75 in pairing mode.
    if (is_pellix && p.size() >= 8) {
        return {p[6], p[7] == 1};
    }
    return {};
}

}  // namespace

// --- Connection steps -----------------------------------------------------------------------------

asio::awaitable<Status> subscribe_characteristics(Peripheral& peripheral) {
    // One snapshot serves all the lookups below. Before service discovery it is empty, and the
    // call ends with the notification characteristic error.
    const CharacteristicSet chars = peripheral.characteristics();
    if (base::level_enabled(Level::Debug)) {
        for (const Characteristic& c : chars) {
            ZE_DEBUG(TARGET, "Characteristic: {}", c.uuid.to_string());
        }
    }
    auto rx = find_rx_characteristic(chars);
    if (!rx) {
        co_return base::Err{Error{"Notification characteristic not found"}};
    }
    // Looked up before anything is subscribed, so a device that can't be written to is refused
    // without notifications having been turned on.
    auto tx = find_tx_characteristic(chars);
    if (!tx) {
        co_return base::Err{Error{"Write characteristic not found"}};
    }
    if (base::level_enabled(Level::Debug)) {
        ZE_DEBUG(TARGET, "RX Characteristic: {}", characteristic_text(*rx));
        ZE_DEBUG(TARGET, "TX Characteristic: {}", characteristic_text(*tx));
    }
    auto subscribed = co_await peripheral.subscribe(*rx);
    if (!subscribed.ok()) {
        ZE_ERROR(TARGET, "Failed to subscribe to RX characteristic: {}", subscribed.error().text);
        co_return subscribed;
    }
    ZE_DEBUG(TARGET, "Subscribed to RX characteristic.");

    // From here on nothing fails the call: the battery is optional, and its errors are logged
    // while the result stays a success.
    auto battery = find_characteristic(chars, BATTERY_LEVEL_UUID);
    if (!battery) {
        ZE_INFO(TARGET, "Battery characteristic not found.");
        co_return base::Unit{};
    }
    auto battery_subscribed = co_await peripheral.subscribe(*battery);
    if (!battery_subscribed.ok()) {
        ZE_ERROR(TARGET, "Failed to subscribe to battery characteristic: {}", battery_subscribed.error().text);
    }
    // Read even when the subscription failed, as the two are independent. The value goes to the
    // log only; the battery callback is fed by peripheral_notification_task.
    auto level = co_await peripheral.read(*battery);
    if (!level.ok()) {
        ZE_ERROR(TARGET, "Failed to read battery level: {}", level.error().text);
    } else if (!level.value().empty()) {
        ZE_INFO(TARGET, "Read battery level: {}", level.value().front());
    }
    co_return base::Unit{};
}

asio::awaitable<void> read_device_info(Peripheral& peripheral, const PeripheralId& id) {
    BLEDeviceInfo info;
    // Paired by index with DEVICE_INFO_UUIDS: the order here has to match that array, which may
    // not have more entries than there are pointers. Reordering one alone would put values into
    // the wrong fields.
    std::string* fields[] = {&info.manufacturer, &info.model, &info.serial, &info.hardware, &info.firmware};
    for (std::size_t i = 0; i < DEVICE_INFO_UUIDS.size(); ++i) {
        *fields[i] = co_await read_characteristic_string(peripheral, DEVICE_INFO_UUIDS[i]);
    }
    ZE_INFO(TARGET, "Device info: {}", info);
    // Runs even when every field is empty, so the receiver learns that the reading is over. The
    // record above comes first because info is moved away here.
    run_device_info_callback(id, std::move(info));
}

namespace {

asio::awaitable<std::string> read_characteristic_string(Peripheral& peripheral, const Uuid& uuid) {
    auto c = find_characteristic(peripheral.characteristics(), uuid);
    if (!c) {
        co_return std::string();
    }
    auto value = co_await peripheral.read(*c);
    if (!value.ok()) {
        co_return std::string();
    }
    // Bytes that are not valid UTF-8 don't fail the read, since the conversion is lossy.
    co_return base::utf8_lossy(value.value());
}

}  // namespace

// The stream is opened by the caller, so notifications sent while the properties are being fetched
// wait in the receiver. The shared pointer keeps the peripheral alive as long as the task runs.
asio::awaitable<void> peripheral_notification_task(std::shared_ptr<Peripheral> peripheral,
                                                   Result<NotificationReceiver> stream) {
    if (!stream.ok()) {
        ZE_ERROR(TARGET, "Failed to process notifications data: {}", stream.error().text);
        ZE_ERROR(TARGET, "Failed to process notifications data: {}", stream.error().text);
        co_return;
    }
    auto props = co_await peripheral->properties();
    if (!props.ok()) {
        ZE_ERROR(TARGET, "Failed to process notifications data: {}", props.error().text);
        co_return;
    }
    // Fixed for the life of the task and used only in records. Falls back to the default when
    // there are no properties or they hold no name.
    const std::string name = props.value() && props.value()->local_name ? *props.value()->local_name
                                                                         : std::string(DEFAULT_DEVICE_NAME);
    const PeripheralId id = peripheral->id();
    NotificationReceiver& rx = stream.value();
    for (;;) {
        auto next = co_await rx.recv();
        if (!next.ok()) {
            // As in the event listener, lag costs the oldest items but not the stream; any other
            // error means it has ended, and the task finishes.
            if (next.error().kind == runtime::RecvError::Lagged) {
                ZE_WARN(TARGET, "{}, notifications lost: {}", name, next.error().lagged);
                continue;
            }
            co_return;
        }
        Notification& n = next.value();
        ZE_TRACE(TARGET, "Received uuid: {}, value: {}", n.uuid.to_string(), BytesDec{n.value});
        if (contains(DATA_NOTIFY_UUIDS, n.uuid)) {
            ZE_TRACE(TARGET, "{}, Received data: {}", name, BytesDec{n.value});
            // The value is moved out, so both trace records have to come before this call.
            run_received_data_callback(id, std::move(n.value));
        } else if (n.uuid == BATTERY_LEVEL_UUID && !n.value.empty()) {
            // The first byte is the level; empty battery notifications were filtered out by the
            // condition above, so front() is valid. Notifications of other characteristics leave
            // just the trace record.
            const std::uint8_t level = n.value.front();
            ZE_DEBUG(TARGET, "{}, battery level: {}", name, level);
            run_battery_level_callback(id, level);
        }
    }
}

// --- Writes ---------------------------------------------------------------------------------------

asio::awaitable<Status> write_to_peripheral(Adapter& adapter, const PeripheralId& id,
                                            std::span<const std::uint8_t> data, WriteType type) {
    ZE_TRACE(TARGET, "Writing value to peripheral: {}, data: {}", id, BytesDec{data});
    auto peripheral = co_await adapter.peripheral(id);
    if (!peripheral.ok()) {
        co_return base::Err{Error{"Peripheral not found."}};
    }
    // The lookup is repeated on each write and depends on an earlier service discovery; without
    // one the set is empty and the call ends with the error below.
    auto tx = find_tx_characteristic(peripheral.value()->characteristics());
    if (!tx) {
        std::string text = fmt::format("TX characteristic not found for peripheral: {}", id);
        ZE_ERROR(TARGET, "{}", text);
        co_return base::Err{Error{std::move(text)}};
    }
    // Sends the data in order in pieces of at most BLE_WRITE_CHUNK_LEN, each awaited before the
    // next. If that length were 20, 45 bytes would go out as 20, 20 and 5. Empty data writes
    // nothing and succeeds.
    for (std::size_t at = 0; at < data.size(); at += BLE_WRITE_CHUNK_LEN) {
        // A view into the caller's buffer, not a copy, so the buffer has to stay alive and
        // unchanged until this coroutine completes.
        auto piece = data.subspan(at, std::min(BLE_WRITE_CHUNK_LEN, data.size() - at));
        auto written = co_await peripheral.value()->write(*tx, piece, type);
        if (!written.ok()) {
            ZE_WARN(TARGET, "Failed to write value to peripheral: {}, error: {}", id, written.error().text);
            // Stops at the first failure. Earlier pieces have already been sent, so an error
            // doesn't mean that the peripheral received nothing, and repeating the whole call
            // would send them twice.
            co_return written;
        }
    }
    co_return base::Unit{};
}

}  // namespace ze_zidev_ivo::ble
