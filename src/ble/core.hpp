// The Bluetooth LE central over a backend: the stored adapter, scanning, the central event
// listener, and the steps of a connection and of a write.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ble/central.hpp"
#include "ble/records.hpp"

namespace ze_zidev_ivo::ble {

// Takes the first adapter of a new manager, stores it and starts a listener on it.
asio::awaitable<void> init_ble_adapter();
// An empty list scans for every device.
asio::awaitable<void> start_scan_with_uuids(std::vector<Uuid> uuids);
asio::awaitable<void> stop_scan();
// A copy of the stored adapter handle.
asio::awaitable<std::optional<std::shared_ptr<Adapter>>> get_central_adapter();
asio::awaitable<bool> is_scan_running();

// Runs until the adapter's event stream ends.
asio::awaitable<void> central_event_listener(std::shared_ptr<Adapter> adapter);
asio::awaitable<void> handle_manufacturer_data(Adapter& adapter, const PeripheralId& id, const ManufacturerData& data);

struct ManufacturerInfo {
    std::uint8_t battery_level = 0;
    bool is_in_pairing_mode = false;
    friend bool operator==(const ManufacturerInfo&, const ManufacturerInfo&) = default;
};
ManufacturerInfo parse_manufacturer_data(const ManufacturerData& data, bool is_vrdl, bool is_pellix);

// Finds RX and TX, subscribes RX, then the Battery Level characteristic when there is one.
asio::awaitable<Status> subscribe_characteristics(Peripheral& peripheral);
asio::awaitable<void> read_device_info(Peripheral& peripheral, const PeripheralId& id);
// Never fails: a missing or unreadable characteristic gives the empty text.
asio::awaitable<std::string> read_characteristic_string(Peripheral& peripheral, const Uuid& uuid);
// Delivers every data and battery notification of `stream` (taken from the peripheral before its
// subscriptions, so nothing sent right after them is missed) until the stream ends.
asio::awaitable<void> peripheral_notification_task(std::shared_ptr<Peripheral> peripheral,
                                                   Result<NotificationReceiver> stream);

inline constexpr std::size_t BLE_WRITE_CHUNK_LEN = 20;
// Writes `data` to the device's TX characteristic in pieces of BLE_WRITE_CHUNK_LEN, each finished
// before the next begins, stopping at the first failure. `data` stays valid until it completes.
asio::awaitable<Status> write_to_peripheral(Adapter& adapter, const PeripheralId& id,
                                            std::span<const std::uint8_t> data, WriteType type);

}  // namespace ze_zidev_ivo::ble
