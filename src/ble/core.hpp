// The Bluetooth LE central over a backend: the stored adapter, scanning, the central event
// listener, and the steps of a connection and of a write.
//
// Thread safety: every function may be called from any thread or task, concurrently. The stored
// adapter and the scan flag are guarded by async mutexes of their own (the scan flag first; only
// the two scan operations take both), so scan starts and stops are serialised and the adapter
// handle is read whole. The steps on one Peripheral are not serialised here: two writes to one
// device may interleave their pieces unless the caller holds one lock across each write (the
// device requests hold BLE_WRITE_LOCK).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "ble/central.hpp"

namespace ze_zidev_ivo::ble {

// Takes the first adapter of a new manager, stores it and starts a listener on it.
asio::awaitable<void> init_ble_adapter();
// An empty list scans for every device.
asio::awaitable<void> start_scan_with_uuids(std::vector<Uuid> uuids);
asio::awaitable<void> stop_scan();
// A copy of the stored adapter handle.
asio::awaitable<std::optional<std::shared_ptr<Adapter>>> get_central_adapter();
asio::awaitable<bool> is_scan_running();

// Finds RX and TX, subscribes RX, then the Battery Level characteristic when there is one.
asio::awaitable<Status> subscribe_characteristics(Peripheral& peripheral);
asio::awaitable<void> read_device_info(Peripheral& peripheral, const PeripheralId& id);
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
