// The Bluetooth LE central backend: what the link logic of src/ble asks of a platform's Bluetooth
// stack. A backend (BlueZ over D-Bus on Linux; the in-process fake of the tests) implements the
// three classes below; the core holds their handles as shared pointers and calls them from tasks
// of the shared run-time.
//
// Asynchronous calls are asio::awaitable coroutines resumed on the awaiting coroutine's executor.
// A backend whose work completes on a thread of its own (a D-Bus event loop) implements them with
// await_reply() below: it starts the work, and its completion callback hands the outcome to a
// Reply from any thread, which resumes the coroutine on the run-time.
//
// Event streams are runtime::Broadcast channels: the backend keeps the sending end and sends from
// any thread; each call of events() or notifications() subscribes a new receiver, which sees what
// is sent from then on. The stream ends (RecvError::Closed) when the backend drops its sending end.
//
// Arguments of class type are passed by reference: the caller keeps them alive until the call
// completes (g++ 12 mishandles class-type parameters passed by value to these virtual coroutines).
//
// Errors are values (Result<T, Error>); Error holds the backend's text as it gives it, which the
// core puts into its log records unchanged. No backend call throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "runtime/broadcast.hpp"

namespace ze_zidev_ivo::ble {

using base::Uuid;
using Bytes = std::vector<std::uint8_t>;

struct Error {
    std::string text;
};

template <typename T>
using Result = base::Result<T, Error>;
using Status = Result<base::Unit>;

// The 16-byte identifier of a peripheral. A backend whose stack names devices otherwise (BlueZ:
// by address) maps its names to 16 bytes one to one and back.
struct PeripheralId {
    Uuid uuid;
    friend auto operator<=>(const PeripheralId&, const PeripheralId&) = default;
};

// GATT characteristic property bits the core tests.
inline constexpr std::uint8_t CHAR_PROP_WRITE_WITHOUT_RESPONSE = 0x04;
inline constexpr std::uint8_t CHAR_PROP_WRITE = 0x08;
inline constexpr std::uint8_t CHAR_PROP_NOTIFY = 0x10;

struct Characteristic {
    Uuid uuid;
    Uuid service_uuid;
    // The GATT characteristic properties field (broadcast 0x01 .. extended 0x80).
    std::uint8_t properties = 0;
    std::set<Uuid> descriptors;

    // Member order is the order of the characteristic set: uuid, service, properties, descriptors.
    friend auto operator<=>(const Characteristic&, const Characteristic&) = default;
};

// Every characteristic of every discovered service; its order is the one the searches walk.
using CharacteristicSet = std::set<Characteristic>;

// Manufacturer-specific data: company identifier (the two opening bytes, little-endian) to the
// payload that follows them.
using ManufacturerData = std::map<std::uint16_t, Bytes>;
using ServiceData = std::map<Uuid, Bytes>;

struct PeripheralProperties {
    std::optional<std::string> local_name;  // UTF-8
    std::optional<std::int16_t> rssi;
    std::vector<Uuid> services;  // advertised service UUIDs
    ManufacturerData manufacturer_data;
};

enum class WriteType : std::uint8_t { WithResponse = 0, WithoutResponse = 1 };

struct Notification {
    Uuid uuid;  // of the characteristic
    Bytes value;
};

// The central's state as the backend reports it; the codes are those of CentralAdapterState.
enum class CentralState : std::uint8_t { Unknown = 0, PoweredOn = 1, PoweredOff = 2 };

namespace event {
struct DeviceDiscovered { PeripheralId id; };
struct DeviceUpdated { PeripheralId id; };
struct DeviceConnected { PeripheralId id; };
struct DeviceDisconnected { PeripheralId id; };
struct ManufacturerDataAdvertisement { PeripheralId id; ManufacturerData data; };
struct ServiceDataAdvertisement { PeripheralId id; ServiceData data; };
struct ServicesAdvertisement { PeripheralId id; std::vector<Uuid> services; };
struct StateUpdate { CentralState state; };
}  // namespace event

using CentralEvent =
    std::variant<event::DeviceDiscovered, event::DeviceUpdated, event::DeviceConnected,
                 event::DeviceDisconnected, event::ManufacturerDataAdvertisement,
                 event::ServiceDataAdvertisement, event::ServicesAdvertisement, event::StateUpdate>;

using CentralEventChannel = runtime::Broadcast<CentralEvent>;
using CentralEventReceiver = CentralEventChannel::Receiver;
using NotificationChannel = runtime::Broadcast<Notification>;
using NotificationReceiver = NotificationChannel::Receiver;

// Suggested ring sizes for the backend's channels: a receiver that falls this far behind loses
// the oldest items (the core counts and logs them).
inline constexpr std::size_t CENTRAL_EVENT_CHANNEL_CAPACITY = 4096;
inline constexpr std::size_t NOTIFICATION_CHANNEL_CAPACITY = 16384;

struct ScanFilter {
    // Devices advertising any of these; empty: every device. In the caller's order.
    std::vector<Uuid> services;
};

class Peripheral {
public:
    virtual ~Peripheral() = default;

    virtual PeripheralId id() const = 0;
    // What the stack knows of the device now; nothing when it has no properties for it.
    virtual asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() = 0;
    // Opened: this call brought the link up. AlreadyOpen: the device was connected before it.
    enum class Link { Opened, AlreadyOpen };
    virtual asio::awaitable<Result<Link>> connect() = 0;
    virtual asio::awaitable<Status> disconnect() = 0;
    // Completes once services and characteristics are known; characteristics() then lists them.
    virtual asio::awaitable<Status> discover_services() = 0;
    // Empty before a discovery. Never blocks.
    virtual CharacteristicSet characteristics() const = 0;
    // Turns notifications of the characteristic on; they then arrive on notifications().
    virtual asio::awaitable<Status> subscribe(const Characteristic& characteristic) = 0;
    virtual asio::awaitable<Result<Bytes>> read(const Characteristic& characteristic) = 0;
    // `data` stays valid until the call completes. The type is passed to the stack as given.
    virtual asio::awaitable<Status> write(const Characteristic& characteristic,
                                          std::span<const std::uint8_t> data, WriteType type) = 0;
    // A new receiver of this device's notifications (every subscribed characteristic), in
    // arrival order.
    virtual asio::awaitable<Result<NotificationReceiver>> notifications() = 0;
};

class Adapter {
public:
    virtual ~Adapter() = default;

    // A one-line description of the adapter for the log.
    virtual asio::awaitable<Result<std::string>> adapter_info() = 0;
    // A new receiver of this adapter's central events.
    virtual asio::awaitable<Result<CentralEventReceiver>> events() = 0;
    // Reports every advertisement while it runs, repeated ones included (no duplicate filtering).
    virtual asio::awaitable<Status> start_scan(const ScanFilter& filter) = 0;
    virtual asio::awaitable<Status> stop_scan() = 0;
    // The device the adapter knows under this id (seen in a scan, or known to the stack).
    virtual asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(const PeripheralId& id) = 0;
};

class Manager {
public:
    virtual ~Manager() = default;
    virtual asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
};

// How the core obtains a manager; the module installs the platform's backend at start-up, tests
// the fake. Each init_ble_adapter creates a new manager through it.
using ManagerFactory = std::function<asio::awaitable<Result<std::shared_ptr<Manager>>>()>;
void install_manager_factory(ManagerFactory factory);
// Error "No Bluetooth backend available." when none is installed.
asio::awaitable<Result<std::shared_ptr<Manager>>> create_manager();

// --- Completing an awaitable from another thread -------------------------------------------------

namespace detail {

template <typename T>
struct ReplyHandler {
    virtual ~ReplyHandler() = default;
    virtual void complete(Result<T> result) = 0;
};

template <typename T, typename Handler>
struct ReplyHandlerImpl final : ReplyHandler<T> {
    explicit ReplyHandlerImpl(Handler&& h) : handler(std::move(h)), work(asio::make_work_guard(handler)) {}
    void complete(Result<T> result) override {
        auto executor = work.get_executor();
        asio::post(executor, [h = std::move(handler), w = std::move(work),
                              r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
    }
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

template <typename T>
struct ReplyState {
    // Guards handler; never held while the handler runs.
    std::mutex mutex;
    std::unique_ptr<ReplyHandler<T>> handler;

    void complete(Result<T> result) {
        std::unique_ptr<ReplyHandler<T>> h;
        {
            std::lock_guard lock(mutex);
            h = std::move(handler);
        }
        if (h) {
            h->complete(std::move(result));
        }
    }
    // The last Reply went away uncalled: the awaiting coroutine must not wait for ever.
    ~ReplyState() {
        if (handler) {
            handler->complete(base::Err{Error{"Operation abandoned by the Bluetooth backend."}});
        }
    }
};

}  // namespace detail

// The completion side of await_reply: copyable, callable once from any thread (later calls are
// ignored). Dropping every copy uncalled completes the await with an error.
template <typename T>
class Reply {
public:
    explicit Reply(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
    void operator()(Result<T> result) const { state_->complete(std::move(result)); }

private:
    std::shared_ptr<detail::ReplyState<T>> state_;
};

// Calls start(Reply<T>) on the awaiting thread and suspends until the reply is given; resumes on
// the awaiting coroutine's executor. An exception thrown by start becomes the error.
template <typename T, typename Start>
asio::awaitable<Result<T>> await_reply(Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
        [](auto handler, Start start) {
            using H = decltype(handler);
            auto state = std::make_shared<detail::ReplyState<T>>();
            state->handler = std::make_unique<detail::ReplyHandlerImpl<T, H>>(std::move(handler));
            Reply<T> reply(state);
            state.reset();
            try {
                start(reply);
            } catch (const std::exception& e) {
                reply(base::Err{Error{e.what()}});
            }
        },
        asio::use_awaitable, std::move(start));
}

}  // namespace ze_zidev_ivo::ble

// Debug forms used in log records.
template <>
struct fmt::formatter<ze_zidev_ivo::ble::PeripheralId> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ze_zidev_ivo::ble::PeripheralId& id, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(id.uuid.to_string(), ctx);
    }
};
