/*
 * Simulates a Bluetooth stack in memory: each call records itself or its effect, consults the
 * script, and completes without suspending. A test keeps the concrete objects, sets outcomes
 * through script(), and reads back journals, writes and counters, while the core sees only the
 * Manager, Adapter and Peripheral interfaces. Adapter and peripheral each have their own mutex,
 * and neither is held while the other's is taken, so their calls into each other cannot deadlock.
 * Shutting the adapter down ends all streams; later requests for one fail.
 */
#include "ble/fake/fake_central.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace ze_zidev_ivo::ble::fake {
namespace {

// Turns an optional scripted error text into a Status: no text means success, and even an empty
// text counts as a failure.
Status fail_if(const std::optional<std::string>& error) {
    if (error) {
        return base::Err{Error{*error}};
    }
    return base::Unit{};
}

}  // namespace

// --- FakePeripheral -------------------------------------------------------------------------------

FakePeripheral::FakePeripheral(PeripheralId id, std::weak_ptr<FakeAdapter> adapter)
    : id_(id), adapter_(std::move(adapter)) {}

void FakePeripheral::script(const std::function<void(PeripheralScript&)>& change) {
    std::lock_guard lock(mutex_);
    // Runs with mutex_ held, and std::mutex is not recursive, so the change must not call back
    // into this peripheral.
    change(script_);
}

void FakePeripheral::notify(Uuid characteristic, Bytes value) {
    std::optional<NotificationChannel> tx;
    {
        std::lock_guard lock(mutex_);
        // Copies the channel handle so that the send happens without the lock. After
        // end_notifications() there is no channel and the value is dropped silently.
        tx = notifications_;
    }
    if (tx) {
        tx->send(Notification{characteristic, std::move(value)});
    }
}

void FakePeripheral::end_notifications() {
    // Declared before the lock so that it is destroyed after it: locals die in reverse order, and
    // the channel is released with mutex_ already free.
    std::optional<NotificationChannel> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(notifications_);
}

std::vector<std::string> FakePeripheral::journal() {
    std::lock_guard lock(mutex_);
    return journal_;
}

std::vector<WriteCall> FakePeripheral::writes() {
    std::lock_guard lock(mutex_);
    return writes_;
}

bool FakePeripheral::connected() {
    std::lock_guard lock(mutex_);
    return connected_;
}

std::size_t FakePeripheral::notification_receivers() {
    std::lock_guard lock(mutex_);
    return notifications_ ? notifications_->receiver_count() : 0;
}

// Expects the caller to hold mutex_; locking here as well would deadlock, since every caller
// already has it.
void FakePeripheral::log_call(std::string line) { journal_.push_back(std::move(line)); }

asio::awaitable<Result<std::optional<PeripheralProperties>>> FakePeripheral::properties() {
    std::lock_guard lock(mutex_);
    // Journalled before the script is consulted, so calls that are scripted to fail appear in the
    // journal too.
    log_call("properties");
    if (script_.properties_error) {
        co_return base::Err{Error{*script_.properties_error}};
    }
    co_return script_.properties;
}

asio::awaitable<Result<Peripheral::Link>> FakePeripheral::connect() {
    bool announce = false;
    Status status = base::Unit{};
    {
        std::lock_guard lock(mutex_);
        log_call("connect");
        status = fail_if(script_.connect_error);
        if (status.ok()) {
            // Only a change of state is announced. From a closed link, the first connect() sends
            // DeviceConnected and returns Opened; a second one sends nothing and returns
            // AlreadyOpen. A scripted failure leaves connected_ as it was.
            announce = !connected_;
            connected_ = true;
        }
    }
    // Sent after mutex_ is released, because emit() takes the adapter's mutex. If the adapter is
    // already destroyed, the event is skipped but the connect still succeeds.
    if (announce) {
        if (auto adapter = adapter_.lock()) {
            adapter->emit(event::DeviceConnected{id_});
        }
    }
    if (!status.ok()) {
        co_return base::Err{status.error()};
    }
    co_return announce ? Link::Opened : Link::AlreadyOpen;
}

asio::awaitable<Status> FakePeripheral::disconnect() {
    bool announce = false;
    Status status = base::Unit{};
    {
        std::lock_guard lock(mutex_);
        log_call("disconnect");
        status = fail_if(script_.disconnect_error);
        if (status.ok()) {
            // Disconnecting a device that is not connected succeeds without an event. discovered_
            // is left alone, so the characteristics stay listed after a disconnect.
            announce = connected_;
            connected_ = false;
        }
    }
    if (announce) {
        if (auto adapter = adapter_.lock()) {
            adapter->emit(event::DeviceDisconnected{id_});
        }
    }
    co_return status;
}

asio::awaitable<Status> FakePeripheral::discover_services() {
    std::lock_guard lock(mutex_);
    log_call("discover_services");
    Status status = fail_if(script_.discover_error);
    if (status.ok()) {
        discovered_ = true;
    }
    co_return status;
}

CharacteristicSet FakePeripheral::characteristics() const {
    std::lock_guard lock(mutex_);
    // Empty until a discovery has succeeded; after that it reflects the current script, so a later
    // change to gatt shows without a new discovery.
    return discovered_ ? script_.gatt : CharacteristicSet{};
}

asio::awaitable<Status> FakePeripheral::subscribe(const Characteristic& c) {
    std::lock_guard lock(mutex_);
    log_call("subscribe " + c.uuid.to_string());
    auto it = script_.subscribe_errors.find(c.uuid);
    if (it != script_.subscribe_errors.end()) {
        co_return base::Err{Error{it->second}};
    }
    co_return base::Unit{};
}

asio::awaitable<Result<Bytes>> FakePeripheral::read(const Characteristic& c) {
    std::lock_guard lock(mutex_);
    log_call("read " + c.uuid.to_string());
    // A scripted error wins over a scripted value for the same characteristic.
    if (auto it = script_.read_errors.find(c.uuid); it != script_.read_errors.end()) {
        co_return base::Err{Error{it->second}};
    }
    if (auto it = script_.values.find(c.uuid); it != script_.values.end()) {
        co_return it->second;
    }
    co_return base::Err{Error{"Read not permitted"}};
}

asio::awaitable<Status> FakePeripheral::write(const Characteristic& c, std::span<const std::uint8_t> data,
                                              WriteType type) {
    std::lock_guard lock(mutex_);
    std::string hex;
    base::append_bytes_hex(hex, data);
    // The journal gets a line for every attempt, with the type as its integer value, while writes_
    // below receives only the writes that succeeded.
    log_call(fmt::format("write {} {} {}", c.uuid.to_string(), hex, static_cast<int>(type)));
    if (script_.failing_write && *script_.failing_write == write_count_++) {
        co_return base::Err{Error{script_.write_error}};
    }
    writes_.push_back(WriteCall{c.uuid, Bytes(data.begin(), data.end()), type});
    co_return base::Unit{};
}

asio::awaitable<Result<NotificationReceiver>> FakePeripheral::notifications() {
    std::lock_guard lock(mutex_);
    log_call("notifications");
    if (script_.notifications_error) {
        co_return base::Err{Error{*script_.notifications_error}};
    }
    if (!notifications_) {
        co_return base::Err{Error{"Device gone"}};
    }
    // Each call subscribes a new receiver, which raises the count notification_receivers()
    // reports.
    co_return notifications_->subscribe();
}

// --- FakeAdapter ----------------------------------------------------------------------------------

void FakeAdapter::script(const std::function<void(AdapterScript&)>& change) {
    std::lock_guard lock(mutex_);
    change(script_);
}

std::shared_ptr<FakePeripheral> FakeAdapter::add_peripheral(PeripheralId id) {
    // weak_from_this() gives an empty pointer unless a shared_ptr owns the adapter; the device
    // would then connect without any event reaching the adapter.
    auto p = std::make_shared<FakePeripheral>(id, weak_from_this());
    std::lock_guard lock(mutex_);
    peripherals_[id] = p;
    // Keeps devices that a later one with the same id replaces in the map, so that shut_down() can
    // end their streams as well.
    ever_added_.push_back(p);
    return p;
}

void FakeAdapter::emit(CentralEvent event) {
    std::optional<CentralEventChannel> tx;
    {
        std::lock_guard lock(mutex_);
        tx = events_;
    }
    if (tx) {
        tx->send(std::move(event));
    }
}

std::vector<std::weak_ptr<FakePeripheral>> FakeAdapter::shut_down() {
    std::optional<CentralEventChannel> dropped;
    std::vector<std::shared_ptr<FakePeripheral>> devices;
    {
        std::lock_guard lock(mutex_);
        // Swapped into locals so that the channel and the devices are released outside the lock. A
        // second shut_down() finds nothing left and returns an empty list.
        dropped.swap(events_);
        devices.swap(ever_added_);
        peripherals_.clear();
    }
    std::vector<std::weak_ptr<FakePeripheral>> ended;
    for (auto& p : devices) {
        p->end_notifications();
        // Only weak pointers leave this function; the strong ones in devices go at return, so a
        // caller can check for expiry to see whether anything still holds a device.
        ended.push_back(p);
    }
    return ended;
}

std::vector<ScanFilter> FakeAdapter::scans() {
    std::lock_guard lock(mutex_);
    return scans_;
}

std::size_t FakeAdapter::stops() {
    std::lock_guard lock(mutex_);
    return stops_;
}

std::size_t FakeAdapter::event_receivers() {
    std::lock_guard lock(mutex_);
    return events_ ? events_->receiver_count() : 0;
}

std::size_t FakeAdapter::info_requests() {
    std::lock_guard lock(mutex_);
    return info_requests_;
}

asio::awaitable<Result<std::string>> FakeAdapter::adapter_info() {
    std::lock_guard lock(mutex_);
    // Counts failed requests too, unlike scans_ and stops_, which record only the successful
    // calls.
    ++info_requests_;
    if (script_.info_error) {
        co_return base::Err{Error{*script_.info_error}};
    }
    co_return script_.info;
}

asio::awaitable<Result<CentralEventReceiver>> FakeAdapter::events() {
    std::lock_guard lock(mutex_);
    if (script_.events_error) {
        co_return base::Err{Error{*script_.events_error}};
    }
    if (!events_) {
        co_return base::Err{Error{"Adapter gone"}};
    }
    co_return events_->subscribe();
}

asio::awaitable<Status> FakeAdapter::start_scan(const ScanFilter& filter) {
    std::lock_guard lock(mutex_);
    if (script_.start_scan_error) {
        co_return base::Err{Error{*script_.start_scan_error}};
    }
    scans_.push_back(filter);
    co_return base::Unit{};
}

asio::awaitable<Status> FakeAdapter::stop_scan() {
    std::lock_guard lock(mutex_);
    if (script_.stop_scan_error) {
        co_return base::Err{Error{*script_.stop_scan_error}};
    }
    ++stops_;
    co_return base::Unit{};
}

asio::awaitable<Result<std::shared_ptr<Peripheral>>> FakeAdapter::peripheral(const PeripheralId& id) {
    std::lock_guard lock(mutex_);
    auto it = peripherals_.find(id);
    if (it == peripherals_.end()) {
        co_return base::Err{Error{"Device not known"}};
    }
    co_return std::shared_ptr<Peripheral>(it->second);
}

// --- FakeManager ----------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> FakeManager::adapters() {
    // Takes no lock, as both fields are public and plain: set them before the core starts using
    // the manager.
    if (adapters_error) {
        co_return base::Err{Error{*adapters_error}};
    }
    co_return std::vector<std::shared_ptr<Adapter>>(adapters_list.begin(), adapters_list.end());
}

ManagerFactory factory_for(std::shared_ptr<FakeManager> manager) {
    // The coroutine reads manager through the closure, not from a copy in its own frame, so the
    // factory must outlive every awaitable it returned.
    return [manager]() -> asio::awaitable<Result<std::shared_ptr<Manager>>> {
        co_return std::shared_ptr<Manager>(manager);
    };
}

}  // namespace ze_zidev_ivo::ble::fake
