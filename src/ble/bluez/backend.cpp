/*
 * Implements the manager, adapter and peripheral interfaces on one shared Hub, which owns the
 * D-Bus connection and a mirror of BlueZ's object tree. Properties, characteristics and adapter
 * details are answered from the mirror, while actions are described by a CallSpec that the hub
 * sends and the coroutine awaits. A manager lists adapters after a reload, and an adapter hands
 * out peripherals by id. These objects hold little more than a hub pointer and an object path.
 * Characteristics are looked up in the mirror for each operation, so discover_services has to
 * succeed first.
 */
#include "ble/bluez/backend.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "ble/bluez/hub.hpp"

namespace ze_zidev_ivo::ble::bluez {
namespace {

// Names outside the table add no bit, and a repeated name changes nothing: {"read", "notify"}
// gives 0x02 | 0x10 = 0x12.
std::uint8_t property_bits(const std::vector<std::string>& flags) {
    static constexpr std::pair<std::string_view, std::uint8_t> BITS[] = {
        {"broadcast", 0x01},
        {"read", 0x02},
        {"write-without-response", 0x04},
        {"write", 0x08},
        {"notify", 0x10},
        {"indicate", 0x20},
        {"authenticated-signed-writes", 0x40},
        {"extended-properties", 0x80},
    };
    std::uint8_t bits = 0;
    for (const auto& f : flags) {
        for (const auto& [name, bit] : BITS) {
            if (f == name) {
                bits |= bit;
            }
        }
    }
    return bits;
}

// Empty when the interface is missing, when it has no UUID text and when that text does not parse,
// so callers handle all three alike.
std::optional<Uuid> uuid_prop(const Interfaces& ifaces, const char* iface) {
    auto it = ifaces.find(iface);
    if (it == ifaces.end()) {
        return std::nullopt;
    }
    auto text = get_if<std::string>(it->second, "UUID");
    return text ? Uuid::parse(*text) : std::nullopt;
}

// Works because the hub's describe puts the D-Bus error name first and appends ": " and the
// message. A caller can therefore match the name alone, or the name with the start of its message.
bool error_is(const Error& e, std::string_view name) {
    return e.text.starts_with(name);
}

// A start that BlueZ answers with InProgress is tried this often in all.
constexpr int START_ATTEMPTS = 3;
// Multiplied by the attempt index: 50 ms before the second try, 100 ms before the third.
constexpr auto START_RETRY_PAUSE = std::chrono::milliseconds(50);

class BluezPeripheral final : public Peripheral {
public:
    BluezPeripheral(std::shared_ptr<Hub> hub, std::string path, PeripheralId id)
        : hub_(std::move(hub)), path_(std::move(path)), id_(id) {}

    PeripheralId id() const override { return id_; }

    // Makes no D-Bus call. A device missing from the mirror gives an empty optional, not an error,
    // and a property that BlueZ has not reported leaves its field as it was constructed.
    asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
        auto object = hub_->object(path_);
        std::optional<PeripheralProperties> out;
        if (object) {
            if (auto d = object->find(DEVICE_IFACE); d != object->end()) {
                const Properties& p = d->second;
                PeripheralProperties props;
                if (auto name = get_if<std::string>(p, "Name")) {
                    props.local_name = *name;
                }
                // The hub widens D-Bus integers to 64 bits, so a lookup with the 16-bit type would
                // not find the value. Clamping before the cast keeps an out-of-range number from
                // wrapping: 40000 becomes 32767.
                if (auto rssi = get_if<std::int64_t>(p, "RSSI")) {
                    props.rssi = static_cast<std::int16_t>(
                        std::clamp<std::int64_t>(*rssi, std::numeric_limits<std::int16_t>::min(),
                                                 std::numeric_limits<std::int16_t>::max()));
                }
                if (auto uuids = get_if<std::vector<std::string>>(p, "UUIDs")) {
                    for (const auto& t : *uuids) {
                        // A text that does not parse is left out and the rest of the list is kept.
                        if (auto u = Uuid::parse(t)) {
                            props.services.push_back(*u);
                        }
                    }
                }
                if (auto m = get_if<std::map<std::uint16_t, Bytes>>(p, "ManufacturerData")) {
                    props.manufacturer_data = *m;
                }
                out = std::move(props);
            }
        }
        co_return out;
    }

    // Tells a link opened by this call from one that was open already. A successful Connect does
    // not reveal which it was, so the Connected property is read first and the two answers are
    // combined.
    asio::awaitable<Result<Link>> connect() override {
        // Asked of BlueZ itself, ordered before the Connect call: the mirror may lag behind.
        const CallSpec get{path_, PROPERTIES_IFACE, "Get",
                           [](sdbus::MethodCall& msg) {
                               msg << std::string(DEVICE_IFACE) << std::string("Connected");
                           },
                           CALL_BOUND};
        const std::function<Result<bool>(sdbus::MethodReply&)> parse =
            [](sdbus::MethodReply& reply) -> Result<bool> {
            sdbus::Variant v;
            reply >> v;
            // A value that is not a boolean counts as not connected and does not fail the query.
            return v.containsValueOfType<bool>() && v.get<bool>();
        };
        auto before = co_await hub_->call<bool>(get, parse);
        bool was_connected = false;
        // If the query itself fails, the mirror's last known value decides; a device that the
        // mirror lacks counts as not connected.
        if (before) {
            was_connected = before.value();
        } else if (auto object = hub_->object(path_)) {
            if (auto d = object->find(DEVICE_IFACE); d != object->end()) {
                auto c = get_if<bool>(d->second, "Connected");
                was_connected = c && *c;
            }
        }
        const CallSpec spec{path_, DEVICE_IFACE, "Connect", nullptr, CONNECT_BOUND};
        auto r = co_await hub_->call(spec);
        if (r) {
            co_return was_connected ? Link::AlreadyOpen : Link::Opened;
        }
        // The link exists although the call was refused, so this answer is a success for the
        // caller.
        if (error_is(r.error(), "org.bluez.Error.AlreadyConnected")) {
            co_return Link::AlreadyOpen;
        }
        co_return base::Err{r.error()};
    }

    asio::awaitable<Status> disconnect() override {
        const CallSpec spec{path_, DEVICE_IFACE, "Disconnect", nullptr, CALL_BOUND};
        co_return co_await hub_->call(spec);
    }

    // Returns at once if the services are resolved already, and otherwise waits for BlueZ's
    // signal, a disconnection or the bound.
    asio::awaitable<Status> discover_services() override {
        co_return co_await hub_->services_resolved(path_, RESOLVE_BOUND);
    }

    // Works on one copy of the subtree, so the nested passes see the same objects even while
    // signals change the mirror. Each characteristic scans the whole copy for its service and its
    // descriptors.
    CharacteristicSet characteristics() const override {
        CharacteristicSet out;
        auto objects = hub_->below(path_);
        for (const auto& [path, ifaces] : objects) {
            auto c = ifaces.find(CHAR_IFACE);
            if (c == ifaces.end()) {
                continue;
            }
            Characteristic ch;
            auto uuid = uuid_prop(ifaces, CHAR_IFACE);
            auto service_path = get_if<std::string>(c->second, "Service");
            // Without both values the characteristic could not be addressed later, so it is left
            // out of the set.
            if (!uuid || !service_path) {
                continue;
            }
            ch.uuid = *uuid;
            // The service is found by the exact path that the characteristic names. Descriptors
            // are found by path prefix, and the added slash limits that to children: without it
            // ".../char000" would also match objects under ".../char0001".
            for (const auto& [p, i] : objects) {
                if (p == *service_path) {
                    ch.service_uuid = uuid_prop(i, SERVICE_IFACE).value_or(Uuid{});
                } else if (p.starts_with(path + "/")) {
                    if (auto d = uuid_prop(i, DESCRIPTOR_IFACE)) {
                        ch.descriptors.insert(*d);
                    }
                }
            }
            if (auto flags = get_if<std::vector<std::string>>(c->second, "Flags")) {
                ch.properties = property_bits(*flags);
            }
            out.insert(std::move(ch));
        }
        return out;
    }

    asio::awaitable<Status> subscribe(const Characteristic& characteristic) override {
        auto path = char_path(characteristic);
        if (!path) {
            co_return base::Err{path.error()};
        }
        // The handler holds its own hub pointer and copies of both paths, so it needs nothing from
        // this object when it runs on the connection's thread.
        auto hub = hub_;
        const CallSpec spec{path.value(), CHAR_IFACE, "StartNotify", nullptr, CALL_BOUND};
        // Marked in the reply's handler, on the connection's thread: a Value change that BlueZ
        // sends after the reply is then a notification, one before it or after a refusal is not.
        const std::function<Status(sdbus::MethodReply&)> done =
            [hub, device = path_, c = path.value()](sdbus::MethodReply&) -> Status {
            hub->subscribed(device, c);
            return base::Unit{};
        };
        auto r = co_await hub_->call<base::Unit>(spec, done);
        // BlueZ refuses a second StartNotify from the same client: we are subscribed already.
        if (!r && error_is(r.error(), "org.bluez.Error.InProgress")) {
            // The reply handler does not run for an error answer, so the mark has to be set here.
            hub_->subscribed(path_, path.value());
            co_return base::Unit{};
        }
        co_return r;
    }

    // BlueZ also announces a value it has read as a Value change, which looks just like a
    // notification. The read_started and read_finished calls around the read let the hub recognise
    // that echo and keep it from the notification receivers.
    asio::awaitable<Result<Bytes>> read(const Characteristic& characteristic) override {
        auto path = char_path(characteristic);
        if (!path) {
            co_return base::Err{path.error()};
        }
        auto hub = hub_;
        const std::string c = path.value();
        const CallSpec spec{c, CHAR_IFACE, "ReadValue",
                            [hub, c](sdbus::MethodCall& msg) {
                                // Runs on the connection's thread while the message is being
                                // built, so the read is counted before it is sent and its echo
                                // cannot arrive uncounted.
                                hub->read_started(c);
                                msg << std::map<std::string, sdbus::Variant>{};
                            },
                            CALL_BOUND};
        const std::function<Result<Bytes>(sdbus::MethodReply&)> parse =
            [hub, c](sdbus::MethodReply& reply) -> Result<Bytes> {
            std::vector<std::uint8_t> value;
            reply >> value;
            // Called inside the reply handler, before the connection's thread takes up a later
            // signal, so an echo that follows the reply is already expected.
            hub->read_finished(c, &value);
            return value;
        };
        auto r = co_await hub_->call<Bytes>(spec, parse);
        if (!r) {
            // There is no value to match, but the pending count must still drop, or changes held
            // back for this read would stay held.
            hub_->read_finished(c, nullptr);
        }
        co_return r;
    }

    asio::awaitable<Status> write(const Characteristic& characteristic, std::span<const std::uint8_t> data,
                                  WriteType type) override {
        auto path = char_path(characteristic);
        if (!path) {
            co_return base::Err{path.error()};
        }
        const CallSpec spec{
            path.value(), CHAR_IFACE, "WriteValue",
            [bytes = std::vector<std::uint8_t>(data.begin(), data.end()), type](sdbus::MethodCall& msg) {
                msg << bytes
                    << std::map<std::string, sdbus::Variant>{
                           {"type", sdbus::Variant(std::string(
                                        type == WriteType::WithoutResponse ? "command" : "request"))}};
            },
            CALL_BOUND};
        co_return co_await hub_->call(spec);
    }

    asio::awaitable<Result<NotificationReceiver>> notifications() override {
        co_return hub_->notifications(path_);
    }

private:
    // Looks a characteristic up by its own UUID and its service's UUID together, since two
    // services may each hold a characteristic with the same UUID. The path is searched afresh for
    // each operation, so none is kept across a reconnection. The first match in path order wins.
    Result<std::string> char_path(const Characteristic& characteristic) const {
        auto objects = hub_->below(path_);
        for (const auto& [path, ifaces] : objects) {
            // An empty optional never equals a UUID, so objects without the characteristic
            // interface are skipped here and the at() below finds its key.
            if (uuid_prop(ifaces, CHAR_IFACE) != characteristic.uuid) {
                continue;
            }
            auto service = get_if<std::string>(ifaces.at(CHAR_IFACE), "Service");
            for (const auto& [p, i] : objects) {
                if (service && p == *service && uuid_prop(i, SERVICE_IFACE) == characteristic.service_uuid) {
                    return path;
                }
            }
        }
        return base::Err{Error{fmt::format("Characteristic {} is not known on the device.", characteristic.uuid)}};
    }

    std::shared_ptr<Hub> hub_;
    std::string path_;
    PeripheralId id_;
};

class BluezAdapter final : public Adapter {
public:
    BluezAdapter(std::shared_ptr<Hub> hub, std::string path) : hub_(std::move(hub)), path_(std::move(path)) {}

    asio::awaitable<Result<std::string>> adapter_info() override {
        auto object = hub_->object(path_);
        // Without an object the iterator is only a placeholder; the test below checks the object
        // first, so that iterator is never compared.
        auto a = object ? object->find(ADAPTER_IFACE) : Interfaces::iterator{};
        if (!object || a == object->end()) {
            co_return base::Err{Error{fmt::format("Adapter {} is gone.", path_)}};
        }
        auto text = [&](const char* name) {
            auto v = get_if<std::string>(a->second, name);
            return v ? *v : std::string();
        };
        // The last path component names the adapter: "/org/bluez/hci0" gives "hci0", followed by
        // the address in brackets and the alias. A missing property shows as empty text.
        co_return fmt::format("{} [{}] {}", path_.substr(path_.rfind('/') + 1), text("Address"),
                              text("Alias"));
    }

    asio::awaitable<Result<CentralEventReceiver>> events() override { co_return hub_->events(path_); }

    // BlueZ keeps one discovery session per client. Its InProgress answer to StartDiscovery
    // means either that we hold a session already or that the kernel was busy and BlueZ dropped
    // us: we end whatever session we may hold and ask again, so a start counts only once our
    // discovery really runs.
    asio::awaitable<Status> start_scan(const ScanFilter& filter) override {
        std::vector<std::string> uuids;
        for (const auto& u : filter.services) {
            uuids.push_back(u.to_string());
        }
        const CallSpec filter_spec{path_, ADAPTER_IFACE, "SetDiscoveryFilter",
                                   [uuids = std::move(uuids)](sdbus::MethodCall& msg) {
                                       msg << std::map<std::string, sdbus::Variant>{
                                           {"UUIDs", sdbus::Variant(uuids)},
                                           {"Transport", sdbus::Variant(std::string("le"))},
                                           {"DuplicateData", sdbus::Variant(true)},
                                       };
                                   },
                                   CALL_BOUND};
        const CallSpec start_spec{path_, ADAPTER_IFACE, "StartDiscovery", nullptr, CALL_BOUND};
        Status r = base::Unit{};
        for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
            if (attempt > 0) {
                // A stop that fails ends the attempts, and its error becomes the result of the
                // scan.
                if (auto stopped = co_await stop_discovery(); !stopped) {
                    r = stopped;
                    break;
                }
                auto executor = co_await asio::this_coro::executor;
                asio::steady_timer pause(executor, START_RETRY_PAUSE * attempt);
                co_await pause.async_wait(asio::use_awaitable);
            }
            // Set again before each start, so every attempt runs with this call's filter.
            r = co_await hub_->call(filter_spec);
            if (!r) {
                break;
            }
            // Done before the call, so an advertisement that arrives ahead of the reply is already
            // checked against an emptied set of seen devices.
            hub_->discovery_started(path_);
            r = co_await hub_->call(start_spec);
            // Only InProgress leads to another try; success and other errors end the loop at once.
            if (r || !error_is(r.error(), "org.bluez.Error.InProgress")) {
                break;
            }
        }
        // Takes back the mark for every failed outcome, including a last attempt that still got
        // InProgress.
        if (!r) {
            hub_->discovery_stopped(path_);
        }
        co_return r;
    }

    asio::awaitable<Status> stop_scan() override {
        auto r = co_await stop_discovery();
        // After a failed stop the discovery may still be running, so its mark stays and devices go
        // on being reported.
        if (r) {
            hub_->discovery_stopped(path_);
        }
        co_return r;
    }

    // An id that does not have the address form fails without a D-Bus call. Otherwise the mirror
    // is asked first and then BlueZ itself, which also enters the device into the mirror, so the
    // new peripheral finds its properties there.
    asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(const PeripheralId& wanted) override {
        // Copied because the id is used again after the coroutine has been suspended.
        const PeripheralId id = wanted;
        auto address = address_from_id(id);
        if (address) {
            auto path = device_path(path_, *address);
            auto object = hub_->object(path);
            bool known = object && object->count(DEVICE_IFACE);
            if (!known) {
                known = co_await hub_->refresh(path, DEVICE_IFACE);
            }
            if (known) {
                co_return std::shared_ptr<Peripheral>(std::make_shared<BluezPeripheral>(hub_, path, id));
            }
        }
        co_return base::Err{Error{fmt::format("BlueZ knows no device {} on {}.", id, path_)}};
    }

private:
    // Accepted also when nothing of ours is running, so there is nothing to stop: BlueZ answers
    // "No discovery started" when we hold no session (after a power cycle, a restart of BlueZ,
    // or a start it dropped), and NotReady while the adapter is off, which ended every session;
    // a connection that is gone took its sessions with it.
    asio::awaitable<Status> stop_discovery() {
        const CallSpec spec{path_, ADAPTER_IFACE, "StopDiscovery", nullptr, CALL_BOUND};
        auto r = co_await hub_->call(spec);
        if (r || error_is(r.error(), "org.bluez.Error.Failed: No discovery started") ||
            error_is(r.error(), "org.bluez.Error.NotReady") || !hub_->alive()) {
            co_return base::Unit{};
        }
        co_return r;
    }

    std::shared_ptr<Hub> hub_;
    std::string path_;
};

class BluezManager final : public Manager {
public:
    explicit BluezManager(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}

    // The reload replaces the whole mirror first, so adapters that have gone are not listed. If it
    // fails the caller gets the error, not a list from old data.
    asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
        auto loaded = co_await hub_->reload();
        if (!loaded) {
            co_return base::Err{loaded.error()};
        }
        std::vector<std::shared_ptr<Adapter>> out;
        for (auto& path : hub_->with_interface(ADAPTER_IFACE)) {
            out.push_back(std::make_shared<BluezAdapter>(hub_, std::move(path)));
        }
        co_return out;
    }

private:
    std::shared_ptr<Hub> hub_;
};

}  // namespace

// Managers made while one hub lives share it. After the connection is lost, the next call here
// gets a new hub, but managers, adapters and peripherals made earlier keep the dead one and have
// to be obtained anew.
asio::awaitable<Result<std::shared_ptr<Manager>>> create_manager() {
    auto hub = co_await Hub::shared();
    if (!hub) {
        co_return base::Err{hub.error()};
    }
    co_return std::shared_ptr<Manager>(std::make_shared<BluezManager>(hub.value()));
}

void shutdown() noexcept { Hub::shutdown(); }

}  // namespace ze_zidev_ivo::ble::bluez
