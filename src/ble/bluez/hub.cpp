/*
 * Owns the system-bus connection to BlueZ and keeps a mirror of its object tree that other threads
 * can read. Each hub has one thread for the bus: calls reach it as queued tasks, with an eventfd
 * to wake it, and replies and signals are handled on it. Signals update the mirror under the state
 * mutex and collect events, which are sent after unlocking. Opening adds the signal match, starts
 * the thread and then loads the tree. When the loop ends, teardown fails the waiting calls and
 * drops the channels; that hub stays dead, and shared opens another.
 */
#include "ble/bluez/hub.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "base/log.hpp"
#include "base/process.hpp"
#include "runtime/async_mutex.hpp"

namespace ze_zidev_ivo::ble::bluez {
namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::ble::bluez::hub";
constexpr const char* OBJECT_MANAGER_IFACE = "org.freedesktop.DBus.ObjectManager";
constexpr auto LOAD_BOUND = std::chrono::milliseconds(10000);
// How long a value read stays expected as BlueZ's Value change that follows the read.
constexpr auto ECHO_WINDOW = std::chrono::seconds(2);

// Callers recognise BlueZ errors by the start of this text, so the error name must stay in front.
// A timeout gets a text of its own that names the call and its bound, ending for example in
// "Connect got no reply within 30000 ms".
std::string describe(const sdbus::Error& e, const std::string& interface, const std::string& method,
                     std::chrono::milliseconds bound) {
    const auto& name = e.getName();
    if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout") {
        return fmt::format("{}.{} got no reply within {} ms", interface, method, bound.count());
    }
    if (e.getMessage().empty()) {
        return name;
    }
    return fmt::format("{}: {}", name, e.getMessage());
}

Bytes bytes_of(const sdbus::Variant& v) {
    return v.containsValueOfType<std::vector<std::uint8_t>>() ? v.get<std::vector<std::uint8_t>>()
                                                              : Bytes{};
}

// Chooses by D-Bus type signature. Every integer width ends up as a 64-bit integer, so lookups ask
// for that one type whatever width BlueZ sent. A signature not listed becomes monostate: the key
// stays in the map, but a typed lookup finds no value.
Value convert(const sdbus::Variant& v) {
    const std::string t = v.peekValueType();
    if (t == "b") return v.get<bool>();
    if (t == "y") return std::int64_t{v.get<std::uint8_t>()};
    if (t == "n") return std::int64_t{v.get<std::int16_t>()};
    if (t == "q") return std::int64_t{v.get<std::uint16_t>()};
    if (t == "i") return std::int64_t{v.get<std::int32_t>()};
    if (t == "u") return std::int64_t{v.get<std::uint32_t>()};
    if (t == "x") return v.get<std::int64_t>();
    if (t == "t") return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (t == "s") return v.get<std::string>();
    if (t == "o") return std::string(v.get<sdbus::ObjectPath>());
    if (t == "as") return v.get<std::vector<std::string>>();
    if (t == "ao") {
        auto paths = v.get<std::vector<sdbus::ObjectPath>>();
        return std::vector<std::string>(paths.begin(), paths.end());
    }
    if (t == "ay") return v.get<std::vector<std::uint8_t>>();
    // A number mapped to a variant, the shape of ManufacturerData. An entry that holds no byte
    // array is kept with empty bytes.
    if (t == "a{qv}") {
        std::map<std::uint16_t, Bytes> out;
        for (const auto& [k, inner] : v.get<std::map<std::uint16_t, sdbus::Variant>>()) {
            out.emplace(k, bytes_of(inner));
        }
        return out;
    }
    // Here, unlike in the case above, an entry that holds no byte array is left out.
    if (t == "a{sv}") {
        std::map<std::string, Bytes> out;
        for (const auto& [k, inner] : v.get<std::map<std::string, sdbus::Variant>>()) {
            if (inner.containsValueOfType<std::vector<std::uint8_t>>()) {
                out.emplace(k, inner.get<std::vector<std::uint8_t>>());
            }
        }
        return out;
    }
    return std::monostate{};
}

Properties convert(const std::map<std::string, sdbus::Variant>& in) {
    Properties out;
    for (const auto& [k, v] : in) {
        out.emplace(k, convert(v));
    }
    return out;
}

Interfaces convert(const std::map<std::string, std::map<std::string, sdbus::Variant>>& in) {
    Interfaces out;
    for (const auto& [iface, props] : in) {
        out.emplace(iface, convert(props));
    }
    return out;
}

// "/org/bluez/hci0/dev_X" gives "/org/bluez/hci0", which is how a device leads to its adapter. A
// path with no slash, or only the leading one, gives "/".
std::string parent_path(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos || pos == 0 ? std::string("/") : path.substr(0, pos);
}

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service000a/char000b" -> the device's path.
std::string device_of(const std::string& path) {
    // The search starts after the leading slash, so the four steps find the slashes before the
    // second, third, fourth and fifth components. The last of them ends the device's path. A path
    // of four components or fewer is returned whole.
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        pos = path.find('/', pos + 1);
        if (pos == std::string::npos) {
            return path;
        }
    }
    return path.substr(0, pos);
}

std::vector<Uuid> uuids_of(const std::vector<std::string>& texts) {
    std::vector<Uuid> out;
    for (const auto& t : texts) {
        if (auto u = Uuid::parse(t)) {
            out.push_back(*u);
        }
    }
    return out;
}

// Keys that do not parse are dropped. If two texts parse to the same UUID, the first in map order
// is kept.
ServiceData service_data_of(const std::map<std::string, Bytes>& in) {
    ServiceData out;
    for (const auto& [k, v] : in) {
        if (auto u = Uuid::parse(k)) {
            out.emplace(*u, v);
        }
    }
    return out;
}

// The live hub of this process. A forked child gets a slot of its own (and opens its own
// connection on first use): the parent's bus thread is not in the child, so its hub is left alone.
struct LiveSlot {
    // Guards hub and shut_down; opening serialises the opening of a new hub. The live hub is
    // never destroyed at process end: its thread may still have replies to hand to the run-time.
    std::mutex mutex;
    std::shared_ptr<Hub> hub;
    bool shut_down = false;
    runtime::AsyncMutex opening;
};

LiveSlot& live() {
    static base::PerProcess<LiveSlot> SLOT;
    return SLOT.get();
}

}  // namespace

// Used only by the hub's thread once that thread has started, which is why it has no lock. Other
// threads reach it by posting tasks.
struct Hub::Bus {
    std::unique_ptr<sdbus::IConnection> connection;
    sdbus::Slot match;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies;
    // Calls sent and not yet answered, each with its failure handler. A reply removes its entry,
    // and teardown takes all that are left, so the missing entry tells a late reply that its call
    // was already failed.
    std::map<std::uint64_t, std::function<void(std::string)>> pending;
    std::uint64_t next_call = 1;

    // A proxy is created at the first call on its path and kept until teardown. It refers to the
    // connection, so the connection has to outlive it.
    sdbus::IProxy& proxy(const std::string& path) {
        auto& p = proxies[path];
        if (!p) {
            p = sdbus::createProxy(*connection, BLUEZ, path);
        }
        return *p;
    }
};

// Expects six pairs of hexadecimal digits with colons between them, 6 * 2 + 5 = 17 characters.
// Pair i starts at i * 3 and the colon before it is at i * 3 - 1, so pair 2 starts at 6 after the
// colon at 5.
std::optional<PeripheralId> id_from_address(const std::string& address) {
    if (address.size() != 17) {
        return std::nullopt;
    }
    PeripheralId id{};
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && address[i * 3 - 1] != ':') {
            return std::nullopt;
        }
        unsigned value = 0;
        for (int j = 0; j < 2; ++j) {
            char c = address[i * 3 + j];
            unsigned d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return std::nullopt;
            // "1F" gives 1, then 1 * 16 + 15 = 31.
            value = value * 16 + d;
        }
        // The address fills bytes 10 to 15 and leaves the first ten zero, the mark by which
        // address_from_id knows such an id.
        id.uuid.bytes[10 + i] = static_cast<std::uint8_t>(value);
    }
    return id;
}

// The inverse of id_from_address. The result is upper-case whatever case the address had, which is
// the form BlueZ uses in its object paths.
std::optional<std::string> address_from_id(const PeripheralId& id) {
    for (int i = 0; i < 10; ++i) {
        if (id.uuid.bytes[i] != 0) {
            return std::nullopt;
        }
    }
    const auto& b = id.uuid.bytes;
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

// "/org/bluez/hci0" and "AA:BB:CC:DD:EE:FF" give "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF".
std::string device_path(const std::string& adapter_path, const std::string& address) {
    std::string name = address;
    std::replace(name.begin(), name.end(), ':', '_');
    return adapter_path + "/dev_" + name;
}

Hub::Hub() : bus_(std::make_unique<Bus>()) {
    // Non-blocking, so neither a wake-up nor the loop's read can stall. A failure leaves a
    // negative descriptor, which open checks before it goes on.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Hub::~Hub() {
    // Not joinable if opening failed before the thread was started or if shutdown has joined it
    // already; then there is only the descriptor to close.
    if (thread_.joinable()) {
        {
            std::lock_guard lock(queue_mutex_);
            stopping_ = true;
        }
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

// Gives the live hub or opens one. The first look needs no waiting. If there is no live hub,
// callers queue on the opening lock, so one of them connects and the others find its hub when
// their turn comes.
asio::awaitable<Result<std::shared_ptr<Hub>>> Hub::shared() {
    auto current = [] {
        std::lock_guard lock(live().mutex);
        return live().hub && live().hub->alive() ? live().hub : nullptr;
    };
    if (auto hub = current()) {
        co_return hub;
    }
    // An asynchronous lock, because it is held while open is suspended; a plain mutex must not be
    // held across a co_await.
    auto guard = co_await live().opening.lock();
    // Looked at again because another caller may have opened a hub while this one waited.
    if (auto hub = current()) {
        co_return hub;
    }
    {
        std::lock_guard lock(live().mutex);
        if (live().shut_down) {
            co_return base::Err{Error{"Bluetooth is stopped: the interpreter is exiting."}};
        }
    }
    auto opened = co_await open();
    if (!opened) {
        co_return opened;
    }
    // Declared outside the locked block, so the last reference to a dead hub is dropped after
    // unlocking: its destructor may have to join a thread.
    std::shared_ptr<Hub> previous;
    {
        std::lock_guard lock(live().mutex);
        // Shutdown may have come while open was suspended. Storing the hub now would leave a
        // thread that shutdown no longer sees; returning drops the hub, and its destructor stops
        // the thread.
        if (live().shut_down) {
            co_return base::Err{Error{"Bluetooth is stopped: the interpreter is exiting."}};
        }
        previous = std::exchange(live().hub, opened.value());
    }
    co_return opened;
}

// The flag is permanent for the process: once it is set, shared no longer opens a hub. The stopped
// hub stays in its slot. A second call finds no thread to join and returns.
void Hub::shutdown() noexcept {
    std::shared_ptr<Hub> hub;
    {
        std::lock_guard lock(live().mutex);
        live().shut_down = true;
        // Copied out so that the join below runs without the slot's mutex; the thread may be
        // finishing callbacks that ask for the live hub.
        hub = live().hub;
    }
    if (!hub || !hub->thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(hub->queue_mutex_);
        hub->stopping_ = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(hub->wake_fd_, &one, sizeof one);
    // A thread cannot join itself, so when called on the hub's own thread this only asks the loop
    // to stop.
    if (hub->thread_.get_id() != std::this_thread::get_id()) {
        hub->thread_.join();
    }
}

asio::awaitable<Result<std::shared_ptr<Hub>>> Hub::open() {
    std::shared_ptr<Hub> hub(new Hub());
    if (hub->wake_fd_ < 0) {
        co_return base::Err{Error{fmt::format("eventfd failed (errno {})", errno)}};
    }
    try {
        hub->bus_->connection = sdbus::createSystemBusConnection();
        Hub* raw = hub.get();
        // Added before the tree is loaded, so no change can slip between the snapshot and the
        // first signal. The raw pointer is deliberate: the hub owns the connection, and a shared
        // pointer stored in its handler would keep the hub alive for good.
        hub->bus_->match = hub->bus_->connection->addMatch(
            "type='signal',sender='org.bluez'", [raw](sdbus::Message& msg) { raw->on_signal(msg); });
    } catch (const sdbus::Error& e) {
        co_return base::Err{Error{fmt::format("Cannot connect to the system bus: {}", e.getMessage())}};
    }
    // From here on the bus objects belong to this thread, and even the first load goes through the
    // queue.
    hub->thread_ = std::thread([raw = hub.get()] { raw->run(); });

    auto loaded = co_await hub->reload();
    // On failure the local pointer is the hub's owner, so returning stops the thread and closes
    // the connection.
    if (!loaded) {
        co_return base::Err{Error{"BlueZ is not available: " + loaded.error().text}};
    }
    co_return hub;
}

// May be called from any thread. False means that the function was not queued and will not run, so
// the caller has to report the failure itself.
bool Hub::post(std::function<void()> fn) {
    {
        std::lock_guard lock(queue_mutex_);
        if (stopping_) {
            return false;
        }
        queue_.push_back(std::move(fn));
    }
    // Written after unlocking, so the woken thread does not run into the mutex. An eventfd adds
    // its writes up, so several posts may wake the loop just once.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    return true;
}

void Hub::run() {
    std::string reason = "D-Bus connection closed.";
    try {
        for (;;) {
            // Drained before the loop sleeps: sd-bus may already have read messages into its own
            // buffer, and poll would not report those.
            while (bus_->connection->processPendingRequest()) {
            }
            std::vector<std::function<void()>> tasks;
            bool stop;
            {
                std::lock_guard lock(queue_mutex_);
                // Taken as a batch, so the tasks run without the queue's mutex and can post
                // further ones.
                tasks.swap(queue_);
                stop = stopping_;
            }
            if (stop) {
                break;
            }
            if (!tasks.empty()) {
                for (auto& t : tasks) {
                    t();
                }
                continue;  // the tasks may have queued messages: let sd-bus send them
            }
            auto poll_data = bus_->connection->getEventLoopPollData();
            pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {wake_fd_, POLLIN, 0}};
            // The time limit comes from sd-bus, so that its own call timeouts are handled when
            // they fall due. A poll cut short by a signal handler just starts another turn.
            int r = ::poll(fds, 2, poll_data.getPollTimeout());
            if (r < 0 && errno != EINTR) {
                reason = fmt::format("poll failed (errno {})", errno);
                break;
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                // The read sets the counter back to zero; without it the descriptor would stay
                // readable and the loop would spin.
                [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
            }
        }
    } catch (const sdbus::Error& e) {
        reason = "D-Bus connection lost: " + (e.getMessage().empty() ? e.getName() : e.getMessage());
        ZE_WARN(TARGET, "{}", reason);
    }
    teardown(reason);
}

// Runs on the hub's thread once the loop has ended, by request or by error. State is first moved
// into locals, then handlers are called without the lock, and the bus objects go last but for the
// leftover tasks.
void Hub::teardown(const std::string& reason) noexcept {
    // Taken out before any handler runs: a reply callback that still fires finds its id gone and
    // does nothing.
    auto pending = std::move(bus_->pending);
    bus_->pending.clear();
    std::map<std::string, CentralEventChannel> adapters;
    std::map<std::string, DeviceState> devices;
    {
        // The reason is published before the flag and under the lock of those who read it once
        // they see the hub dead; nothing is added to the maps below after this.
        std::lock_guard lock(state_mutex_);
        lost_ = reason;
        alive_ = false;
        // Swapped out so that waiters are called and channels are destroyed after unlocking.
        adapters.swap(adapter_events_);
        devices.swap(devices_);
        objects_.clear();
        discovering_.clear();
        reads_.clear();
    }
    for (auto& [id, fail] : pending) {
        fail(reason);
    }
    for (auto& [path, device] : devices) {
        for (auto& w : device.resolve_waiters) {
            w(base::Err{Error{reason}});
        }
    }
    adapters.clear();
    devices.clear();
    // sd-bus objects go on the thread that used them.
    bus_->proxies.clear();
    bus_->match.reset();
    // Goes last, since the proxies and the match refer to it. The empty pointer also tells the
    // remaining tasks that they can no longer send.
    bus_->connection.reset();
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(queue_mutex_);
        // Flag and queue change under one lock: a task queued before this point is run below, and
        // a later post is refused.
        stopping_ = true;
        tasks.swap(queue_);
    }
    for (auto& t : tasks) {
        t();  // they find no connection and fail
    }
}

// Posts a task that builds and sends the message on the hub's thread, with the call's time limit.
// The outcome goes to done as a reply or to fail as text. Both run on the hub's thread, except
// that fail runs in the caller when the post is refused.
void Hub::start_call(CallSpec spec, std::function<void(std::string)> fail,
                     std::function<void(sdbus::MethodReply&)> done) {
    auto task = [this, spec = std::move(spec), fail, done = std::move(done)]() mutable {
        if (!bus_->connection) {
            fail(lost_reason());
            return;
        }
        try {
            auto& proxy = bus_->proxy(spec.path);
            auto msg = proxy.createMethodCall(spec.interface, spec.method);
            // Filled just before the send and on this thread; reading a characteristic relies on
            // that to count itself ahead of its echo.
            if (spec.fill) {
                spec.fill(msg);
            }
            std::uint64_t id = bus_->next_call++;
            // Registered before the send, so the reply handler and teardown can both find the
            // call.
            bus_->pending.emplace(id, fail);
            // The library takes the limit in microseconds: 10000 ms becomes 10000000.
            auto usec = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(spec.bound).count());
            proxy.callMethod(
                msg,
                [this, id, iface = spec.interface, method = spec.method, bound = spec.bound,
                 fail, done = std::move(done)](sdbus::MethodReply& reply, const sdbus::Error* error) {
                    // No entry means that teardown has already failed this call, so the outcome is
                    // ignored.
                    if (bus_->pending.erase(id) == 0) {
                        return;
                    }
                    if (error) {
                        fail(describe(*error, iface, method, bound));
                        return;
                    }
                    // The handler unpacks the reply, and a body of another type makes that throw.
                    // The error is turned into the failure of this one call.
                    try {
                        done(reply);
                    } catch (const sdbus::Error& e) {
                        fail(fmt::format("{}.{}: unexpected reply: {}", iface, method, e.getMessage()));
                    } catch (const std::exception& e) {
                        fail(e.what());
                    }
                },
                usec);
        } catch (const sdbus::Error& e) {
            fail(describe(e, spec.interface, spec.method, spec.bound));
        } catch (const std::exception& e) {
            fail(e.what());
        }
    };
    if (!post(std::move(task))) {
        fail(lost_reason());
    }
}

// Teardown sets the reason. The fixed text serves a call that is refused after the stop was
// requested but before teardown has run.
std::string Hub::lost_reason() const {
    std::lock_guard lock(state_mutex_);
    return lost_.empty() ? std::string("D-Bus connection closed.") : lost_;
}

asio::awaitable<Status> Hub::call(const CallSpec& spec) {
    // Static because this function is no coroutine: it returns the inner awaitable, which runs
    // after this frame has gone, and the handler must still exist then.
    static const std::function<Status(sdbus::MethodReply&)> NO_RESULT = [](sdbus::MethodReply&) -> Status {
        return base::Unit{};
    };
    return call<base::Unit>(spec, NO_RESULT);
}

// Returns a copy, so the caller can read it without the lock and later signals do not change it.
std::optional<Interfaces> Hub::object(const std::string& path) const {
    std::lock_guard lock(state_mutex_);
    auto it = objects_.find(path);
    if (it == objects_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Keys are sorted, so the objects below a path form one run that starts at lower_bound. The added
// slash leaves out the object itself and longer names beside it: ".../dev_1/" does not match
// ".../dev_10/service".
std::vector<std::pair<std::string, Interfaces>> Hub::below(const std::string& path) const {
    std::vector<std::pair<std::string, Interfaces>> out;
    const std::string prefix = path + "/";
    std::lock_guard lock(state_mutex_);
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix);
         ++it) {
        out.emplace_back(it->first, it->second);
    }
    return out;
}

asio::awaitable<Status> Hub::reload() {
    // Held by the handler, so the hub outlives the call even if its other owners let go.
    auto self = shared_from_this();
    const CallSpec load{"/", OBJECT_MANAGER_IFACE, "GetManagedObjects", nullptr, LOAD_BOUND};
    // Runs on the connection's thread: the signals that came before the reply are part of it,
    // those after it are applied after.
    const std::function<Status(sdbus::MethodReply&)> parse = [self](sdbus::MethodReply& reply) -> Status {
        std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> in;
        reply >> in;
        ObjectTree tree;
        // The new tree is built before the lock is taken, so readers wait only while it is moved
        // in. It replaces the old one whole, and objects that BlueZ no longer lists disappear.
        for (const auto& [path, ifaces] : in) {
            tree.emplace(path, convert(ifaces));
        }
        std::lock_guard lock(self->state_mutex_);
        self->objects_ = std::move(tree);
        return base::Unit{};
    };
    co_return co_await call<base::Unit>(load, parse);
}

// Asks BlueZ about one object that the mirror lacks and enters it there. False covers an unknown
// path as well as any other failed call.
asio::awaitable<bool> Hub::refresh(const std::string& path, const std::string& interface) {
    auto self = shared_from_this();
    const CallSpec spec{path, PROPERTIES_IFACE, "GetAll",
                        [interface](sdbus::MethodCall& msg) { msg << interface; }, LOAD_BOUND};
    const std::function<Result<base::Unit>(sdbus::MethodReply&)> parse =
        [self, path, interface](sdbus::MethodReply& reply) -> Result<base::Unit> {
        std::map<std::string, sdbus::Variant> props;
        reply >> props;
        std::lock_guard lock(self->state_mutex_);
        // An entry that a signal has put in before this reply is kept and not overwritten.
        self->objects_[path].try_emplace(interface, convert(props));
        return base::Unit{};
    };
    auto r = co_await call<base::Unit>(spec, parse);
    co_return r.ok();
}

std::vector<std::string> Hub::with_interface(const std::string& interface) const {
    std::vector<std::string> out;
    std::lock_guard lock(state_mutex_);
    for (const auto& [path, ifaces] : objects_) {
        if (ifaces.count(interface)) {
            out.push_back(path);
        }
    }
    return out;
}

Result<CentralEventReceiver> Hub::events(const std::string& adapter_path) {
    std::lock_guard lock(state_mutex_);
    // Checked under the mutex that teardown holds when it publishes the loss, so the reason is set
    // and no channel is added after the map was emptied.
    if (!alive()) {
        return base::Err{Error{lost_}};
    }
    // The first subscriber of an adapter creates its channel, and later ones share it.
    auto it = adapter_events_.try_emplace(adapter_path, CENTRAL_EVENT_CHANNEL_CAPACITY).first;
    return it->second.subscribe();
}

void Hub::discovery_started(const std::string& adapter_path) {
    std::lock_guard lock(state_mutex_);
    // The entry's presence means that our discovery runs; its contents are the devices already
    // reported. Clearing it lets each start report known devices once more.
    discovering_[adapter_path].clear();
}

void Hub::discovery_stopped(const std::string& adapter_path) {
    std::lock_guard lock(state_mutex_);
    discovering_.erase(adapter_path);
}

// Needs a device that the mirror shows as connected. Teardown empties the mirror, so a dead hub is
// refused by the same test.
Result<NotificationReceiver> Hub::notifications(const std::string& device_path) {
    std::lock_guard lock(state_mutex_);
    auto it = objects_.find(device_path);
    const bool* connected = nullptr;
    if (it != objects_.end()) {
        if (auto d = it->second.find(DEVICE_IFACE); d != it->second.end()) {
            connected = get_if<bool>(d->second, "Connected");
        }
    }
    if (!connected || !*connected) {
        return base::Err{Error{"Device is not connected."}};
    }
    // The entry may already exist without a channel, made by a subscription or by a wait for
    // services. The first receiver creates the channel and later ones share it.
    auto& state = devices_[device_path];
    if (!state.channel) {
        state.channel.emplace(NOTIFICATION_CHANNEL_CAPACITY);
    }
    return state.channel->subscribe();
}

// Creates the device's entry if needed. The mark goes with the entry when the device disconnects,
// so a new connection has to subscribe again.
void Hub::subscribed(const std::string& device_path, const std::string& char_path) {
    std::lock_guard lock(state_mutex_);
    devices_[device_path].subscribed.insert(char_path);
}

void Hub::read_started(const std::string& char_path) {
    std::lock_guard lock(state_mutex_);
    // A count, not a flag, because reads of the same characteristic may overlap.
    ++reads_[char_path].pending;
}

// Settles one read against the Value changes that BlueZ sends for it. If the echo came before the
// reply, it was held back and is discarded here. If not, the value is noted so that the change can
// be dropped when it comes. A null value means that the read failed: nothing is matched, only the
// count drops. When no read is pending, the changes still held were real notifications and are
// sent on.
void Hub::read_finished(const std::string& char_path, const Bytes* value) {
    std::vector<Bytes> release;
    std::optional<NotificationChannel> channel;
    Uuid uuid{};
    {
        std::lock_guard lock(state_mutex_);
        auto it = reads_.find(char_path);
        // The device disconnected or the hub was torn down in the meantime, and the record went
        // with it.
        if (it == reads_.end()) {
            return;
        }
        ReadTrack& track = it->second;
        --track.pending;
        if (value) {
            // With {05} and {07} held and a read that returned {07}, the second is discarded as
            // the echo and {05} is left to be sent.
            auto held = std::find(track.held.begin(), track.held.end(), *value);
            if (held != track.held.end()) {
                track.held.erase(held);  // the echo came first
            } else {
                auto d = devices_.find(device_of(char_path));
                // Expected only on a subscribed characteristic, since changes on others are
                // dropped before the echoes are looked at and this record would never be used up.
                if (d != devices_.end() && d->second.subscribed.count(char_path)) {
                    track.echoes.emplace_back(*value, std::chrono::steady_clock::now());
                }
            }
        }
        // While another read is pending, a held value could still be that read's echo, so nothing
        // is released before the last one ends.
        if (track.pending == 0) {
            release.swap(track.held);
            auto d = devices_.find(device_of(char_path));
            auto o = objects_.find(char_path);
            if (!release.empty() && d != devices_.end() && d->second.channel && o != objects_.end()) {
                // The channel is copied so that the values can be sent after unlocking.
                channel = d->second.channel;
                if (auto c = o->second.find(CHAR_IFACE); c != o->second.end()) {
                    if (auto u = get_if<std::string>(c->second, "UUID")) {
                        uuid = Uuid::parse(*u).value_or(Uuid{});
                    }
                }
            }
            // A record with expected echoes has to stay; it is removed when its last echo arrives
            // or when the device goes.
            if (track.echoes.empty()) {
                reads_.erase(it);
            }
        }
    }
    if (channel) {
        for (auto& v : release) {
            channel->send(Notification{uuid, std::move(v)});
        }
    }
}

// Answers at once if the outcome is already known. Otherwise the reply is given both to the
// device's waiters and to a timer, so a signal, a disconnection, the end of the hub or the bound
// can end the wait.
asio::awaitable<Status> Hub::services_resolved(const std::string& device_path,
                                               std::chrono::milliseconds bound) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, bound);
    auto result = co_await await_reply<base::Unit>([&](Reply<base::Unit> reply) {
        std::optional<Status> now;  // the outcome when there is nothing to wait for
        {
            // The check and the registration share one lock, so the ServicesResolved signal cannot
            // fall between them and be missed.
            std::lock_guard lock(state_mutex_);
            const Properties* props = nullptr;
            if (auto it = objects_.find(device_path); it != objects_.end()) {
                if (auto d = it->second.find(DEVICE_IFACE); d != it->second.end()) {
                    props = &d->second;
                }
            }
            if (!alive()) {
                now = base::Err{Error{lost_}};
            } else if (!props) {
                now = base::Err{Error{"Device is gone."}};
            } else if (auto r = get_if<bool>(*props, "ServicesResolved"); r && *r) {
                now = base::Unit{};
            } else {
                // Connected may still be false here: BlueZ can announce it after Connect's
                // reply. A disconnection from now on ends the wait (device_gone).
                devices_[device_path].resolve_waiters.push_back(reply);
            }
        }
        // Answered after unlocking, and before a timer is started that would have nothing to
        // limit.
        if (now) {
            reply(std::move(*now));
            return;
        }
        timer->async_wait([reply, bound](std::error_code ec) {
            // Cancelling also calls this handler, but with an error code, so only a real expiry
            // reports the timeout.
            if (!ec) {
                reply(base::Err{Error{
                    fmt::format("Services were not resolved within {} ms", bound.count())}});
            }
        });
    });
    // Ends the timer early; otherwise it would stay pending on the executor for the rest of the
    // bound.
    timer->cancel();
    co_return result;
}

// --- Signals, on the connection's thread --------------------------------------------------------

void Hub::on_signal(sdbus::Message& msg) {
    // Handles three signals and ignores others. One whose body does not have the expected types is
    // logged and dropped, so a single bad message does not end the connection.
    try {
        const auto iface = msg.getInterfaceName();
        const auto member = msg.getMemberName();
        if (iface == PROPERTIES_IFACE && member == "PropertiesChanged") {
            std::string changed_iface;
            std::map<std::string, sdbus::Variant> changed;
            std::vector<std::string> invalidated;
            // Values have to be taken out in the order of the signal's signature: interface name,
            // changed values, then names without a value.
            msg >> changed_iface >> changed >> invalidated;
            on_properties_changed(msg.getPath(), changed_iface, convert(changed), invalidated);
        } else if (iface == OBJECT_MANAGER_IFACE && member == "InterfacesAdded") {
            sdbus::ObjectPath path;
            std::map<std::string, std::map<std::string, sdbus::Variant>> added;
            msg >> path >> added;
            on_interfaces_added(path, convert(added));
        } else if (iface == OBJECT_MANAGER_IFACE && member == "InterfacesRemoved") {
            sdbus::ObjectPath path;
            std::vector<std::string> removed;
            msg >> path >> removed;
            on_interfaces_removed(path, removed);
        }
    } catch (const sdbus::Error& e) {
        ZE_DEBUG(TARGET, "Ignored a malformed BlueZ signal: {}", e.getMessage());
    }
}

namespace {

// Collects sends while the state mutex is held and runs them in the same order after unlocking, so
// that what a send sets off does not run under the lock.
struct Outbox {
    std::vector<std::function<void()>> work;
    void event(const std::map<std::string, CentralEventChannel>& channels, const std::string& adapter,
               CentralEvent e) {
        auto it = channels.find(adapter);
        // Without a channel nobody has subscribed to this adapter, and the event is dropped.
        if (it != channels.end()) {
            work.push_back([ch = it->second, e = std::move(e)]() mutable { ch.send(std::move(e)); });
        }
    }
    void run() {
        for (auto& w : work) {
            w();
        }
        work.clear();
    }
};

}  // namespace

// Called with the state mutex held. It removes the device's connection state at once but leaves
// the calls to others in the given list, which the caller has to run after unlocking. The mirror's
// own entry for the device is not touched.
void Hub::device_gone(const std::string& device_path, std::vector<std::function<void()>>& after) {
    auto it = devices_.find(device_path);
    if (it == devices_.end()) {
        return;
    }
    // A std::function must be copyable, so its copies share one state through this pointer.
    auto state = std::make_shared<DeviceState>(std::move(it->second));
    devices_.erase(it);
    // Expected echoes must not outlive the connection, or they could swallow a real notification
    // after a reconnection. A read that ends later finds no record and does nothing.
    for (auto r = reads_.begin(); r != reads_.end();) {
        r = device_of(r->first) == device_path ? reads_.erase(r) : std::next(r);
    }
    // The channel ends and the waiters fail after unlocking.
    after.push_back([state] {
        for (auto& w : state->resolve_waiters) {
            w(base::Err{Error{"Device disconnected before its services were resolved."}});
        }
        state->channel.reset();
    });
}

void Hub::on_interfaces_added(const std::string& path, Interfaces added) {
    Outbox out;
    {
        std::lock_guard lock(state_mutex_);
        // Merged into an entry that may exist, because BlueZ can add interfaces to an object that
        // is already known.
        auto& object = objects_[path];
        for (auto& [iface, props] : added) {
            auto& target = object[iface];
            for (auto& [k, v] : props) {
                target[k] = std::move(v);
            }
        }
        auto d = object.find(DEVICE_IFACE);
        // Events follow only if this signal brought the device interface itself, not when another
        // interface joins a known device.
        if (d != object.end() && added.count(DEVICE_IFACE)) {
            const auto adapter = parent_path(path);
            const auto* address = get_if<std::string>(d->second, "Address");
            if (auto id = address ? id_from_address(*address) : std::nullopt) {
                // Counted as seen, so the first property change in this discovery does not report
                // the device a second time.
                if (auto s = discovering_.find(adapter); s != discovering_.end()) {
                    s->second.insert(path);
                }
                out.event(adapter_events_, adapter, event::DeviceDiscovered{*id});
                if (auto m = get_if<std::map<std::uint16_t, Bytes>>(d->second, "ManufacturerData");
                    m && !m->empty()) {
                    out.event(adapter_events_, adapter, event::ManufacturerDataAdvertisement{*id, *m});
                }
                if (auto s = get_if<std::map<std::string, Bytes>>(d->second, "ServiceData");
                    s && !s->empty()) {
                    out.event(adapter_events_, adapter,
                              event::ServiceDataAdvertisement{*id, service_data_of(*s)});
                }
                if (auto u = get_if<std::vector<std::string>>(d->second, "UUIDs"); u && !u->empty()) {
                    out.event(adapter_events_, adapter, event::ServicesAdvertisement{*id, uuids_of(*u)});
                }
            }
        }
    }
    out.run();
}

void Hub::on_interfaces_removed(const std::string& path, const std::vector<std::string>& removed) {
    std::vector<std::function<void()>> after;
    {
        std::lock_guard lock(state_mutex_);
        auto it = objects_.find(path);
        if (it != objects_.end()) {
            for (const auto& iface : removed) {
                it->second.erase(iface);
            }
            // An object lives as long as it has an interface, so the entry goes with the last one.
            if (it->second.empty()) {
                objects_.erase(it);
            }
        }
        if (std::find(removed.begin(), removed.end(), DEVICE_IFACE) != removed.end()) {
            device_gone(path, after);
            if (auto s = discovering_.find(parent_path(path)); s != discovering_.end()) {
                s->second.erase(path);
            }
        }
    }
    for (auto& f : after) {
        f();
    }
}

// Applies the change to the mirror and then derives events from it. What is new is read from the
// changed values, while facts that seldom change, such as an address or a UUID, come from the
// merged properties, because the signal carries only what changed.
void Hub::on_properties_changed(const std::string& path, const std::string& interface,
                                Properties changed, const std::vector<std::string>& invalidated) {
    Outbox out;
    {
        std::lock_guard lock(state_mutex_);
        auto o = objects_.find(path);
        // A change to an object or interface that the mirror lacks is ignored; such entries come
        // in through InterfacesAdded, a reload or a refresh.
        if (o == objects_.end()) {
            return;
        }
        auto i = o->second.find(interface);
        if (i == o->second.end()) {
            return;
        }
        Properties& props = i->second;
        for (const auto& [k, v] : changed) {
            props[k] = v;
        }
        // BlueZ names these without their new value, so they are removed and a lookup finds
        // nothing instead of an outdated value.
        for (const auto& k : invalidated) {
            props.erase(k);
        }

        if (interface == ADAPTER_IFACE) {
            if (auto p = get_if<bool>(changed, "Powered")) {
                out.event(adapter_events_, path,
                          event::StateUpdate{*p ? CentralState::PoweredOn : CentralState::PoweredOff});
            }
        } else if (interface == DEVICE_IFACE) {
            const auto adapter = parent_path(path);
            const auto* address = get_if<std::string>(props, "Address");
            auto id = address ? id_from_address(*address) : std::nullopt;
            // Without a valid address there is no id to report. Nothing has been queued yet, so
            // returning here drops no event.
            if (!id) {
                return;
            }
            // One change can set both flags. RSSI sets both, ManufacturerData only the first,
            // ServicesResolved only the second and Connected neither, since connections have
            // events of their own.
            bool advertised = false;
            bool other = false;
            for (const auto& [k, v] : changed) {
                if (k == "RSSI" || k == "ManufacturerData" || k == "ServiceData" || k == "UUIDs" ||
                    k == "Name" || k == "TxPower") {
                    advertised = true;
                }
                if (k != "ManufacturerData" && k != "ServiceData" && k != "UUIDs" && k != "Connected") {
                    other = true;
                }
            }
            // The set accepts a path once per discovery, so only the first advertisement passes.
            // The insertion comes last in the condition, so a change that is no advertisement does
            // not use up that report.
            if (auto s = discovering_.find(adapter);
                advertised && s != discovering_.end() && s->second.insert(path).second) {
                out.event(adapter_events_, adapter, event::DeviceDiscovered{*id});
            }
            if (auto m = get_if<std::map<std::uint16_t, Bytes>>(changed, "ManufacturerData")) {
                out.event(adapter_events_, adapter, event::ManufacturerDataAdvertisement{*id, *m});
            }
            if (auto s = get_if<std::map<std::string, Bytes>>(changed, "ServiceData")) {
                out.event(adapter_events_, adapter,
                          event::ServiceDataAdvertisement{*id, service_data_of(*s)});
            }
            if (auto u = get_if<std::vector<std::string>>(changed, "UUIDs")) {
                out.event(adapter_events_, adapter, event::ServicesAdvertisement{*id, uuids_of(*u)});
            }
            if (other) {
                out.event(adapter_events_, adapter, event::DeviceUpdated{*id});
            }
            if (auto r = get_if<bool>(changed, "ServicesResolved"); r && *r) {
                if (auto d = devices_.find(path); d != devices_.end()) {
                    // Taken out under the lock and answered after it, so each waiter is told once.
                    // A moved-from vector has no guaranteed contents, hence the clear.
                    auto waiters = std::move(d->second.resolve_waiters);
                    d->second.resolve_waiters.clear();
                    out.work.push_back([waiters = std::move(waiters)] {
                        for (auto& w : waiters) {
                            w(base::Unit{});
                        }
                    });
                }
            }
            if (auto c = get_if<bool>(changed, "Connected")) {
                if (*c) {
                    out.event(adapter_events_, adapter, event::DeviceConnected{*id});
                } else {
                    // Queued ahead of the event, so the notification channel is dropped and the
                    // waiters have failed by the time listeners hear of the disconnection.
                    device_gone(path, out.work);
                    out.event(adapter_events_, adapter, event::DeviceDisconnected{*id});
                }
            }
        } else if (interface == CHAR_IFACE) {
            const auto* value = get_if<Bytes>(changed, "Value");
            const auto* uuid_text = get_if<std::string>(props, "UUID");
            // Delivery needs a subscription that BlueZ has accepted and a channel that someone
            // asked for. Otherwise the change is only recorded in the mirror.
            auto d = devices_.find(device_of(path));
            if (!value || !uuid_text || d == devices_.end() || !d->second.subscribed.count(path) ||
                !d->second.channel) {
                return;
            }
            if (auto r = reads_.find(path); r != reads_.end()) {
                auto& track = r->second;
                const auto now = std::chrono::steady_clock::now();
                // An echo that never came must not swallow a later notification with the same
                // value: one noted at 0 s is no longer matched by a change at 2.1 s.
                std::erase_if(track.echoes, [&](const auto& e) { return now - e.second > ECHO_WINDOW; });
                auto echo = std::find_if(track.echoes.begin(), track.echoes.end(),
                                         [&](const auto& e) { return e.first == *value; });
                if (echo != track.echoes.end()) {
                    // Each expected echo cancels one change, so a second change with the same
                    // value is delivered as a notification.
                    track.echoes.erase(echo);
                    // The record is removed once nothing is pending or expected; track refers into
                    // it and must not be used after that.
                    if (track.pending == 0 && track.echoes.empty()) {
                        reads_.erase(r);
                    }
                    return;
                }
                // The reply is still to come, so this may be its echo or a real notification. The
                // value waits until read_finished can tell.
                if (track.pending > 0) {
                    track.held.push_back(*value);
                    return;
                }
            }
            // Channel, UUID and value are copied while the lock is held, so the send does not
            // depend on the maps afterwards.
            out.work.push_back([ch = *d->second.channel, n = Notification{
                                    Uuid::parse(*uuid_text).value_or(Uuid{}), *value}]() mutable {
                ch.send(std::move(n));
            });
        }
    }
    out.run();
}

}  // namespace ze_zidev_ivo::ble::bluez
