// The seven Bluetooth event slots: where the link logic reports what happens on the air. Each slot
// holds at most one callable, shared so that a run copies it out and calls it without the slot's
// mutex while another thread may replace it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/process.hpp"
#include "ble/central.hpp"
#include "ble/records.hpp"

namespace ze_zidev_ivo::ble {

template <typename... Args>
class EventSlot {
public:
    using Callable = std::function<void(Args...)>;

    // The previous callable is released after unlocking: its release may install again.
    void install(Callable callable) {
        auto fresh = std::make_shared<const Callable>(std::move(callable));
        std::shared_ptr<const Callable> previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(callable_, std::move(fresh));
        }
    }

    bool has() const {
        std::lock_guard lock(mutex_);
        return callable_ != nullptr;
    }

    // A copy of the callable installed now (null when none), to be called after the mutex is gone.
    std::shared_ptr<const Callable> get() const {
        std::lock_guard lock(mutex_);
        return callable_;
    }

private:
    // Guards callable_; held only to swap or copy it, never while it runs or a record is emitted.
    mutable base::ForkMutex mutex_{base::LockRank::Leaf};
    std::shared_ptr<const Callable> callable_;
};

using AdapterStateCallback = std::function<void(std::uint8_t state)>;
using ScanResultCallback = std::function<void(ScanResult result)>;
using ConnectionStateCallback = std::function<void(std::string peripheral_id, std::uint8_t state)>;
using ReceivedDataCallback = std::function<void(std::string peripheral_id, Bytes data)>;
using BatteryLevelCallback = std::function<void(std::string peripheral_id, std::uint8_t level)>;
using DeviceInfoCallback = std::function<void(std::string peripheral_id, BLEDeviceInfo info)>;

void install_adapter_state_callback(AdapterStateCallback callable);
void install_device_discovered_callback(ScanResultCallback callable);
void install_scan_result_callback(ScanResultCallback callable);
void install_connection_state_callback(ConnectionStateCallback callable);
void install_received_data_callback(ReceivedDataCallback callable);
void install_battery_level_callback(BatteryLevelCallback callable);
void install_device_info_callback(DeviceInfoCallback callable);

bool has_scan_result_callback();
bool has_device_discovered_callback();
bool has_device_info_callback();

void run_device_discovered_callback(ScanResult result);
void run_scan_result_callback(ScanResult result);
// Logs its Debug record first, whether or not a callable is installed.
void run_connection_state_callback(const PeripheralId& id, ConnectionState state);
void run_received_data_callback(const PeripheralId& id, Bytes data);
void run_battery_level_callback(const PeripheralId& id, std::uint8_t level);
void run_device_info_callback(const PeripheralId& id, BLEDeviceInfo info);

}  // namespace ze_zidev_ivo::ble
