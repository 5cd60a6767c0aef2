// The one connection to BlueZ on the system bus, shared by every handle of the BlueZ backend.
//
// A Hub owns an sd-bus connection and the thread that runs it; every use of the connection
// (method calls, signal handling, proxies) happens on that thread, so sd-bus is never touched by
// two threads. Other threads post work to it and read a mirror of BlueZ's object tree, which the
// thread keeps current from InterfacesAdded, InterfacesRemoved and PropertiesChanged.
//
//   auto hub = co_await Hub::shared();           // opens the connection on first use
//   auto r = co_await hub.value()->call<Unit>({path, iface, "Connect", fill, bound}, parse);
//
// Every call is bounded: past its bound it fails with a text that says so. When the connection
// drops, pending calls and waits fail, the event and notification channels end, and the next
// Hub::shared() opens a fresh connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "ble/central.hpp"

namespace sdbus {
class Message;
class MethodCall;
class MethodReply;
}  // namespace sdbus

namespace ze_zidev_ivo::ble::bluez {

inline constexpr const char* BLUEZ = "org.bluez";
inline constexpr const char* ADAPTER_IFACE = "org.bluez.Adapter1";
inline constexpr const char* DEVICE_IFACE = "org.bluez.Device1";
inline constexpr const char* SERVICE_IFACE = "org.bluez.GattService1";
inline constexpr const char* CHAR_IFACE = "org.bluez.GattCharacteristic1";
inline constexpr const char* DESCRIPTOR_IFACE = "org.bluez.GattDescriptor1";
inline constexpr const char* PROPERTIES_IFACE = "org.freedesktop.DBus.Properties";

// A property value in plain C++ types: sdbus values never leave the connection's thread.
// Integers of every width become int64; object paths and signatures become strings; a{qv} and
// a{sv} whose values hold byte arrays become maps of bytes (other dictionaries are not kept).
using Value = std::variant<std::monostate, bool, std::int64_t, std::string, std::vector<std::string>,
                           Bytes, std::map<std::uint16_t, Bytes>, std::map<std::string, Bytes>>;
using Properties = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Properties>;
using ObjectTree = std::map<std::string, Interfaces>;

template <typename T>
const T* get_if(const Properties& props, const std::string& name) {
    auto it = props.find(name);
    return it == props.end() ? nullptr : std::get_if<T>(&it->second);
}

struct CallSpec {
    std::string path;
    std::string interface;
    std::string method;
    // Appends the arguments; runs on the connection's thread just before the call is sent.
    std::function<void(sdbus::MethodCall&)> fill;
    std::chrono::milliseconds bound;
};

class Hub : public std::enable_shared_from_this<Hub> {
public:
    // The live hub, or a new one: connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured
    // by sd-bus itself), starts the thread and loads BlueZ's object tree.
    static asio::awaitable<Result<std::shared_ptr<Hub>>> shared();
    // Interpreter exit: stops the live hub's thread and joins it. Later shared() calls fail.
    static void shutdown() noexcept;

    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    bool alive() const noexcept { return alive_.load(); }

    // Reads of the mirror, from any thread.
    std::optional<Interfaces> object(const std::string& path) const;
    // Objects whose path lies below `path`, in path order.
    std::vector<std::pair<std::string, Interfaces>> below(const std::string& path) const;
    // Loads BlueZ's whole object tree again (an adapter added since the last look is seen).
    asio::awaitable<Status> reload();
    // Asks BlueZ for the object's properties on `interface` and adds what the mirror lacks: a
    // device BlueZ knows but whose InterfacesAdded is still on its way. False when BlueZ has none.
    asio::awaitable<bool> refresh(const std::string& path, const std::string& interface);
    // Paths of the objects that carry `interface`, in path order.
    std::vector<std::string> with_interface(const std::string& interface) const;

    // A method call on org.bluez. `parse` reads the reply on the connection's thread; an sdbus
    // exception it throws becomes the call's error.
    template <typename T>
    // Callers pass named objects: g++ 12 mishandles non-trivial temporaries in a co_await
    // expression.
    asio::awaitable<Result<T>> call(const CallSpec& spec,
                                    const std::function<Result<T>(sdbus::MethodReply&)>& parse) {
        return await_reply<T>([self = shared_from_this(), spec, parse](Reply<T> reply) mutable {
            self->start_call(
                std::move(spec),
                [reply](std::string error) { reply(base::Err{Error{std::move(error)}}); },
                [reply, parse = std::move(parse)](sdbus::MethodReply& r) { reply(parse(r)); });
        });
    }
    asio::awaitable<Status> call(const CallSpec& spec);

    // Central events of one adapter: a new receiver of the adapter's channel.
    Result<CentralEventReceiver> events(const std::string& adapter_path);
    // Our own discovery on the adapter started or stopped: a device seen while our discovery runs
    // is reported as discovered once per discovery, also when BlueZ already knew it.
    void discovery_started(const std::string& adapter_path);
    void discovery_stopped(const std::string& adapter_path);

    // Notifications of the characteristics we subscribed on a connected device. The channel ends
    // when the device disconnects.
    Result<NotificationReceiver> notifications(const std::string& device_path);
    // StartNotify succeeded: Value changes of the characteristic are notifications from now on,
    // until the device disconnects.
    void subscribed(const std::string& device_path, const std::string& char_path);
    // A ReadValue of the characteristic: BlueZ also reports the value read as a Value change,
    // before or after the reply. The hub drops that echo, so a read never shows up as a
    // notification. Both run on the connection's thread (from CallSpec::fill and parse).
    void read_started(const std::string& char_path);
    void read_finished(const std::string& char_path, const Bytes* value);

    // Completes once the device's ServicesResolved is true; fails when the device disconnects or
    // goes away first, or when `bound` passes.
    asio::awaitable<Status> services_resolved(const std::string& device_path,
                                              std::chrono::milliseconds bound);

private:
    Hub();

    static asio::awaitable<Result<std::shared_ptr<Hub>>> open();
    void start_call(CallSpec spec, std::function<void(std::string)> fail,
                    std::function<void(sdbus::MethodReply&)> done);
    // Runs fn on the connection's thread; false (fn not run) once the hub is dead.
    bool post(std::function<void()> fn);
    void run();
    void teardown(const std::string& reason) noexcept;
    // Why the hub is dead, for calls that fail because of it.
    std::string lost_reason() const;
    void on_signal(sdbus::Message& msg);
    void on_properties_changed(const std::string& path, const std::string& interface,
                               Properties changed, const std::vector<std::string>& invalidated);
    void on_interfaces_added(const std::string& path, Interfaces added);
    void on_interfaces_removed(const std::string& path, const std::vector<std::string>& removed);
    void device_gone(const std::string& device_path, std::vector<std::function<void()>>& after);

    // Connection, signal match, proxies, pending calls: used on the connection's thread only.
    struct Bus;
    std::unique_ptr<Bus> bus_;

    std::thread thread_;
    int wake_fd_ = -1;
    std::atomic<bool> alive_{true};

    // Guards queue_ and stopping_. A leaf lock.
    std::mutex queue_mutex_;
    std::vector<std::function<void()>> queue_;
    bool stopping_ = false;

    struct DeviceState {
        std::optional<NotificationChannel> channel;
        std::set<std::string> subscribed;  // characteristic paths
        std::vector<Reply<base::Unit>> resolve_waiters;
    };
    struct ReadTrack {
        int pending = 0;
        std::vector<Bytes> held;  // Value changes that came while reads were pending
        std::vector<std::pair<Bytes, std::chrono::steady_clock::time_point>> echoes;
    };
    // Guards the members below. Never held while sending on a channel, completing a reply or
    // logging: the work is collected and done after unlocking.
    mutable std::mutex state_mutex_;
    std::string lost_;  // why the connection ended; written before alive_ turns false
    ObjectTree objects_;
    std::map<std::string, CentralEventChannel> adapter_events_;
    std::map<std::string, std::set<std::string>> discovering_;  // adapter -> devices reported
    std::map<std::string, DeviceState> devices_;
    std::map<std::string, ReadTrack> reads_;
};

// "AA:BB:CC:DD:EE:FF" <-> the peripheral id 00000000-0000-0000-0000-aabbccddeeff.
std::optional<PeripheralId> id_from_address(const std::string& address);
// The address in BlueZ's form (upper case), or nothing for an id outside the address range.
std::optional<std::string> address_from_id(const PeripheralId& id);
// BlueZ's object path of a device: adapter path + "/dev_AA_BB_CC_DD_EE_FF".
std::string device_path(const std::string& adapter_path, const std::string& address);

}  // namespace ze_zidev_ivo::ble::bluez
