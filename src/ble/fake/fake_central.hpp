// An in-process Bluetooth backend for tests: adapters, advertisements, devices with characteristic
// sets, scripted outcomes and failures, and a journal of every call the core made.
//
// Every call completes at once on the awaiting thread, except that DeviceConnected and
// DeviceDisconnected are sent on the adapter's event channel before connect()/disconnect()
// complete, so a listener always sees them. Scripts are changed with script(); changing one while
// an operation runs is allowed (the lock makes each call see a whole script).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/central.hpp"

namespace ze_zidev_ivo::ble::fake {

class FakeAdapter;

struct PeripheralScript {
    // nullopt: the backend has no properties for the device.
    std::optional<PeripheralProperties> properties = PeripheralProperties{};
    std::optional<std::string> properties_error;
    std::optional<std::string> connect_error;
    std::optional<std::string> discover_error;
    std::optional<std::string> disconnect_error;
    std::optional<std::string> notifications_error;
    // Listed by characteristics() once a discovery succeeded.
    CharacteristicSet gatt;
    std::map<Uuid, std::string> subscribe_errors;
    // Values read; a characteristic without an entry fails to read.
    std::map<Uuid, Bytes> values;
    std::map<Uuid, std::string> read_errors;
    // The write with this 0-based index (counted over the device's life) fails.
    std::optional<std::size_t> failing_write;
    std::string write_error = "Write failed";
};

struct WriteCall {
    Uuid characteristic;
    Bytes data;
    WriteType type;
    friend bool operator==(const WriteCall&, const WriteCall&) = default;
};

class FakePeripheral final : public Peripheral {
public:
    FakePeripheral(PeripheralId id, std::weak_ptr<FakeAdapter> adapter);

    void script(const std::function<void(PeripheralScript&)>& change);
    // Sends a notification to every current receiver of notifications().
    void notify(Uuid characteristic, Bytes value);
    // Ends every notification stream (as when the stack drops the device).
    void end_notifications();

    std::vector<std::string> journal();
    std::vector<WriteCall> writes();
    bool connected();
    std::size_t notification_receivers();

    PeripheralId id() const override { return id_; }
    asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override;
    asio::awaitable<Result<Link>> connect() override;
    asio::awaitable<Status> disconnect() override;
    asio::awaitable<Status> discover_services() override;
    CharacteristicSet characteristics() const override;
    asio::awaitable<Status> subscribe(const Characteristic& c) override;
    asio::awaitable<Result<Bytes>> read(const Characteristic& c) override;
    asio::awaitable<Status> write(const Characteristic& c, std::span<const std::uint8_t> data,
                                  WriteType type) override;
    asio::awaitable<Result<NotificationReceiver>> notifications() override;

private:
    void log_call(std::string line);

    const PeripheralId id_;
    const std::weak_ptr<FakeAdapter> adapter_;
    // Guards every member below.
    mutable std::mutex mutex_;
    PeripheralScript script_;
    bool discovered_ = false;
    bool connected_ = false;
    std::size_t write_count_ = 0;
    std::vector<std::string> journal_;
    std::vector<WriteCall> writes_;
    std::optional<NotificationChannel> notifications_{std::in_place, 1024};
};

struct AdapterScript {
    std::string info = "fake adapter";
    std::optional<std::string> info_error;
    std::optional<std::string> events_error;
    std::optional<std::string> start_scan_error;
    std::optional<std::string> stop_scan_error;
};

class FakeAdapter final : public Adapter, public std::enable_shared_from_this<FakeAdapter> {
public:
    FakeAdapter() = default;

    void script(const std::function<void(AdapterScript&)>& change);
    // A device the adapter knows from now on, in place of one with the same id.
    std::shared_ptr<FakePeripheral> add_peripheral(PeripheralId id);
    void emit(CentralEvent event);
    // Ends every event stream and the notification streams of every device ever added (their
    // notification tasks hold the devices, so they would wait forever otherwise), and forgets the
    // devices. The devices expire once every task that held one has ended.
    std::vector<std::weak_ptr<FakePeripheral>> shut_down();

    std::vector<ScanFilter> scans();
    std::size_t stops();
    std::size_t event_receivers();
    std::size_t info_requests();

    asio::awaitable<Result<std::string>> adapter_info() override;
    asio::awaitable<Result<CentralEventReceiver>> events() override;
    asio::awaitable<Status> start_scan(const ScanFilter& filter) override;
    asio::awaitable<Status> stop_scan() override;
    asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(const PeripheralId& id) override;

private:
    // Guards every member below.
    mutable std::mutex mutex_;
    AdapterScript script_;
    std::map<PeripheralId, std::shared_ptr<FakePeripheral>> peripherals_;
    std::vector<std::shared_ptr<FakePeripheral>> ever_added_;
    std::vector<ScanFilter> scans_;
    std::size_t stops_ = 0;
    std::size_t info_requests_ = 0;
    std::optional<CentralEventChannel> events_{std::in_place, CENTRAL_EVENT_CHANNEL_CAPACITY};
};

class FakeManager final : public Manager {
public:
    std::vector<std::shared_ptr<FakeAdapter>> adapters_list;
    std::optional<std::string> adapters_error;

    asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override;
};

// A factory that hands out `manager` (its current state) at every call.
ManagerFactory factory_for(std::shared_ptr<FakeManager> manager);

}  // namespace ze_zidev_ivo::ble::fake
