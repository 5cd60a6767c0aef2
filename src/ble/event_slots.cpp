/*
 * Keeps seven process-wide callables and calls them when the link logic has something to report.
 * An install swaps a callable into its slot; a run copies the shared handle out under the slot's
 * mutex and calls it on the reporting thread once the mutex is released. A run may therefore still
 * be inside the old callable while an install puts a new one in place. The has functions let a
 * caller skip work whose result nobody would receive.
 */
#include "ble/event_slots.hpp"

#include <tuple>

#include "base/log.hpp"

namespace ze_zidev_ivo::ble {
namespace {

// Same target as in lib.cpp, so the connection state record is filed with the connect and
// disconnect records.
constexpr std::string_view TARGET = "ze_zidev_ivo::ble::lib";

// Each slot is created on first use and never destroyed: worker threads may still run one at exit.
EventSlot<std::uint8_t>& adapter_state_slot() {
    // Initialisation of a function-local static is thread-safe, so two threads making the first
    // use at once still get one slot. The other slots rely on this too.
    static auto* slot = new EventSlot<std::uint8_t>();
    return *slot;
}
EventSlot<ScanResult>& device_discovered_slot() {
    static auto* slot = new EventSlot<ScanResult>();
    return *slot;
}
EventSlot<ScanResult>& scan_result_slot() {
    static auto* slot = new EventSlot<ScanResult>();
    return *slot;
}
EventSlot<std::string, std::uint8_t>& connection_state_slot() {
    static auto* slot = new EventSlot<std::string, std::uint8_t>();
    return *slot;
}
EventSlot<std::string, Bytes>& received_data_slot() {
    static auto* slot = new EventSlot<std::string, Bytes>();
    return *slot;
}
EventSlot<std::string, std::uint8_t>& battery_level_slot() {
    static auto* slot = new EventSlot<std::string, std::uint8_t>();
    return *slot;
}
EventSlot<std::string, BLEDeviceInfo>& device_info_slot() {
    static auto* slot = new EventSlot<std::string, BLEDeviceInfo>();
    return *slot;
}

// Copies the callable out, then calls it with the arguments made only when there is one.
template <typename Slot, typename MakeArgs>
void run_slot(const Slot& slot, MakeArgs make_args) {
    auto callable = slot.get();
    // Skips two empty cases: nothing installed gives a null pointer, and an installed empty
    // std::function would throw std::bad_function_call when called.
    if (callable && *callable) {
        std::apply(*callable, make_args());
    }
}

}  // namespace

void install_adapter_state_callback(AdapterStateCallback c) { adapter_state_slot().install(std::move(c)); }
void install_device_discovered_callback(ScanResultCallback c) { device_discovered_slot().install(std::move(c)); }
void install_scan_result_callback(ScanResultCallback c) { scan_result_slot().install(std::move(c)); }
void install_connection_state_callback(ConnectionStateCallback c) { connection_state_slot().install(std::move(c)); }
void install_received_data_callback(ReceivedDataCallback c) { received_data_slot().install(std::move(c)); }
void install_battery_level_callback(BatteryLevelCallback c) { battery_level_slot().install(std::move(c)); }
void install_device_info_callback(DeviceInfoCallback c) { device_info_slot().install(std::move(c)); }

bool has_scan_result_callback() { return scan_result_slot().has(); }
bool has_device_discovered_callback() { return device_discovered_slot().has(); }
bool has_device_info_callback() { return device_info_slot().has(); }

void run_device_discovered_callback(ScanResult result) {
    // The lambda runs at most once and before this function returns, so it may capture by
    // reference and move result out.
    run_slot(device_discovered_slot(), [&] { return std::tuple<ScanResult>(std::move(result)); });
}

void run_scan_result_callback(ScanResult result) {
    run_slot(scan_result_slot(), [&] { return std::tuple<ScanResult>(std::move(result)); });
}

void run_connection_state_callback(const PeripheralId& id, ConnectionState state) {
    ZE_DEBUG(TARGET, "run_connection_state_callback: {}, {}", id.uuid.to_string(),
             connection_state_name(state));
    // The id text is built only when a callable is there to take it; the state crosses as its
    // integer value.
    run_slot(connection_state_slot(),
             [&] { return std::tuple(id.uuid.to_string(), static_cast<std::uint8_t>(state)); });
}

void run_received_data_callback(const PeripheralId& id, Bytes data) {
    run_slot(received_data_slot(), [&] { return std::tuple(id.uuid.to_string(), std::move(data)); });
}

void run_battery_level_callback(const PeripheralId& id, std::uint8_t level) {
    run_slot(battery_level_slot(), [&] { return std::tuple(id.uuid.to_string(), level); });
}

void run_device_info_callback(const PeripheralId& id, BLEDeviceInfo info) {
    run_slot(device_info_slot(), [&] { return std::tuple(id.uuid.to_string(), std::move(info)); });
}

}  // namespace ze_zidev_ivo::ble
