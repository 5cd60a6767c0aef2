// The BlueZ backend against python-dbusmock's BlueZ (tests/python/fixtures/eeg_bluez.py) on a
// private system bus that this test starts. The test drives the mock with its own connection.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "ble/bluez/backend.hpp"
#include "ble/bluez/hub.hpp"
#include "bounded_run.hpp"
#include "private_bus.hpp"
#include "runtime/runtime.hpp"

namespace ble = ze_zidev_ivo::ble;
namespace bz = ze_zidev_ivo::ble::bluez;
namespace rt = ze_zidev_ivo::runtime;
using namespace std::chrono_literals;
using ble::Bytes;
using ble::Uuid;

namespace {

constexpr auto WAIT = 5s;  // every wait is bounded: a missing event fails the test

const char* VRDL_SERVICE = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9";
const char* VRDL_WRITE = "0d740002-d26f-4dbb-95e8-a4f5c55c57a9";
const char* VRDL_DATA = "0d740003-d26f-4dbb-95e8-a4f5c55c57a9";
const char* BATTERY_LEVEL = "00002a19-0000-1000-8000-00805f9b34fb";

// The GATT table that add_device passes to the mock as JSON. The tests rely on its three
// characteristics, their flags and the battery value 85, so a change here changes what they
// expect.
const char* PROFILE = R"([
  {"uuid": "0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "chars": [
    {"uuid": "0d740002-d26f-4dbb-95e8-a4f5c55c57a9", "flags": ["write", "write-without-response"]},
    {"uuid": "0d740003-d26f-4dbb-95e8-a4f5c55c57a9", "flags": ["notify"]}]},
  {"uuid": "0000180f-0000-1000-8000-00805f9b34fb", "chars": [
    {"uuid": "00002a19-0000-1000-8000-00805f9b34fb", "flags": ["read", "notify"], "value": [85]}]}
])";

// Dereferences the parse result unchecked, so it is for the valid constants of this file.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// A private dbus-daemon with the mock on it, for the whole suite.
class MockBus {
public:
    void start() {
        // The daemon has to be up first: the mock and the control connection both join it as they
        // start.
        ASSERT_TRUE(bus_.start()) << "dbus-daemon did not start";

        mock_pid_ = ::fork();
        // The child must not return into the test program. It becomes the mock through execl, or
        // leaves with 127 through _exit, which skips the parent's exit handlers. The death signal
        // ends the mock even if the test program crashes.
        if (mock_pid_ == 0) {
            // The mock's chatter goes to a log beside the bus, not into the test's output.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            FILE* log = std::fopen((bus_.dir() + "/mock.log").c_str(), "w");
            ::dup2(::fileno(log), 1);
            ::dup2(::fileno(log), 2);
            ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--system", "-t", ZE_BLUEZ_TEMPLATE,
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        control_ = sdbus::createSystemBusConnection();
        auto dbus = sdbus::createProxy(*control_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        // The start of a Python interpreter is given more time than the WAIT used for single
        // events.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            bool owned = false;
            // This asks the bus daemon itself, so it gets an answer even while nobody owns
            // org.bluez yet.
            dbus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments("org.bluez").storeResultsTo(owned);
            if (owned) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the mock did not start";
            std::this_thread::sleep_for(20ms);
        }
        root_ = sdbus::createProxy(*control_, "org.bluez", "/");
    }

    void stop() {
        // The proxy was made on the control connection and goes before it, and both go before the
        // daemon they talk to.
        root_.reset();
        control_.reset();
        // The guard matters: with the initial -1, kill would signal every process this user may
        // signal. The waitpid then reaps the mock, so no zombie is left.
        if (mock_pid_ > 0) {
            ::kill(mock_pid_, SIGTERM);
            ::waitpid(mock_pid_, nullptr, 0);
        }
        bus_.stop();
    }

    sdbus::IProxy& root() { return *root_; }
    // The proxy uses the control connection, so it must be gone before stop() releases that.
    std::unique_ptr<sdbus::IProxy> obj(const std::string& path) {
        return sdbus::createProxy(*control_, "org.bluez", path);
    }

    // Returns the object path of the new device. The device appears under hci0, so that adapter
    // must have been added before, as SetUpTestSuite does.
    std::string add_device(const std::string& address, std::map<std::string, sdbus::Variant> props,
                           const std::string& gatt = PROFILE) {
        sdbus::ObjectPath path;
        root().callMethod("AddLeDevice").onInterface("org.bluez.Mock")
            .withArguments("hci0", address, props, gatt).storeResultsTo(path);
        return path;
    }
    void advertise(const std::string& path, std::map<std::string, sdbus::Variant> props) {
        root().callMethod("Advertise").onInterface("org.bluez.Mock")
            .withArguments(sdbus::ObjectPath(path), props);
    }
    // The value reaches the backend over its own bus connection, some time after this call. Tests
    // therefore wait for it with next().
    void notify(const std::string& char_path, const Bytes& value) {
        root().callMethod("Notify").onInterface("org.bluez.Mock")
            .withArguments(sdbus::ObjectPath(char_path), value);
    }
    // An empty error takes a failure back, and tests do so before they expect success again. The
    // same call also sets the mock's other switches, such as AlreadyConnected, ReadEcho and
    // ResolveServices.
    void set_failure(const std::string& path, const std::string& method, const std::string& error) {
        root().callMethod("SetFailure").onInterface("org.bluez.Mock").withArguments(path, method, error);
    }
    std::size_t discovery_sessions(const std::string& adapter) {
        std::vector<std::string> names;
        root().callMethod("DiscoverySessions").onInterface("org.bluez.Mock")
            .withArguments(sdbus::ObjectPath(adapter)).storeResultsTo(names);
        return names.size();
    }
    void remove_device(const std::string& path) {
        root().callMethod("RemoveLeDevice").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(path));
    }
    // Searches all objects of the mock for the characteristic below this device and returns an
    // empty string if there is none. UUIDs are compared as text, so case and hyphens must match
    // those in PROFILE.
    std::string char_path(const std::string& device, const char* char_uuid) {
        std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> objects;
        root().callMethod("GetManagedObjects").onInterface("org.freedesktop.DBus.ObjectManager").storeResultsTo(objects);
        for (auto& [path, ifaces] : objects) {
            auto it = ifaces.find("org.bluez.GattCharacteristic1");
            // The added slash keeps the search to objects below this device, and not those of a
            // path that merely begins alike.
            if (path.starts_with(device + "/") && it != ifaces.end() &&
                it->second.at("UUID").get<std::string>() == char_uuid) {
                return path;
            }
        }
        return {};
    }
    // The arguments of every call of `method` on the object.
    std::vector<std::vector<sdbus::Variant>> calls(const std::string& path, const std::string& method) {
        // Each row is a timestamp followed by the arguments of the call; only the arguments are
        // kept.
        std::vector<sdbus::Struct<std::uint64_t, std::vector<sdbus::Variant>>> rows;
        obj(path)->callMethod("GetMethodCalls").onInterface("org.freedesktop.DBus.Mock")
            .withArguments(method).storeResultsTo(rows);
        std::vector<std::vector<sdbus::Variant>> out;
        for (auto& r : rows) out.push_back(std::get<1>(r));
        return out;
    }

private:
    ze_test::PrivateBus bus_;
    pid_t mock_pid_ = -1;
    // Declared before root_, so that it is destroyed after the proxy made on it.
    std::unique_ptr<sdbus::IConnection> control_;
    std::unique_ptr<sdbus::IProxy> root_;
};

// Global because gtest builds a new fixture object for each test, while the bus, the mock and the
// runtime serve the whole suite. Devices and failure settings in the mock therefore carry over
// from one test to the next.
MockBus BUS;
rt::Runtime* RUNTIME = nullptr;

// Blocks the test's thread until the operation has finished on the runtime. The default argument
// is evaluated at the call, so where names the line in the test and not this helper.
template <typename T>
T run(asio::awaitable<T> op, std::source_location where = std::source_location::current()) {
    return ze_test::run_on(RUNTIME->executor(), std::move(op), where);
}

// The next item of a receiver within the bound, or nothing.
template <typename Rx>
auto next(Rx& rx, std::chrono::milliseconds bound = WAIT)
    -> std::optional<std::decay_t<decltype(rx.try_recv().value())>> {
    using Item = std::decay_t<decltype(rx.try_recv().value())>;
    // The coroutine reads rx and bound through the closure, a temporary that lives until run
    // returns. It must not be left running beyond that.
    return run([&]() -> asio::awaitable<std::optional<Item>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, bound);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        // Looks every 5 ms instead of waiting on the receiver, so the bound holds even if nothing
        // ever comes. A closed receiver ends the loop at once, which means that an empty result
        // can stand for either closed or timed out.
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = rx.try_recv();
            if (r.ok()) co_return std::move(r.value());
            if (r.error().kind == rt::RecvError::Closed) co_return std::nullopt;
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return std::nullopt;
    }());
}

// Items still queued are taken and thrown away on the way to the end, so call this only when the
// rest of the stream no longer matters.
bool closed_within(ble::NotificationReceiver& rx, std::chrono::milliseconds bound) {
    return ze_test::poll_until(
        [&] {
            auto r = rx.try_recv();
            return !r.ok() && r.error().kind == rt::RecvError::Closed;
        },
        bound, 5ms);
}

class BluezBackend : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        BUS.start();
        // Made after BUS.start(), so the mock is forked before the runtime exists.
        RUNTIME = new rt::Runtime(2);
        sdbus::ObjectPath unused;
        std::string path;
        BUS.root().callMethod("AddAdapter").onInterface("org.bluez.Mock").withArguments("hci0", "test-host").storeResultsTo(path);
    }
    static void TearDownTestSuite() {
        // The backend is shut down first, while the runtime and the bus it works with are still
        // there. The bus goes last.
        bz::shutdown();
        RUNTIME->shutdown();
        BUS.stop();
    }

    // Builds a new manager for each call and drops it on return, so the adapter has to keep
    // working without it. The suite adds just hci0, hence the one entry.
    std::shared_ptr<ble::Adapter> adapter() {
        auto manager = run(bz::create_manager());
        EXPECT_TRUE(manager.ok()) << (manager.ok() ? "" : manager.error().text);
        auto adapters = run(manager.value()->adapters());
        EXPECT_EQ(adapters.value().size(), 1u);
        return adapters.value().at(0);
    }

    // The properties of an advertising device in BlueZ's types, where manufacturer data is a map
    // from a 16-bit key to a variant holding the bytes. With an empty mdata the key is still sent.
    std::map<std::string, sdbus::Variant> advert(std::int16_t rssi, Bytes mdata) {
        return {{"Name", sdbus::Variant(std::string("ZC-32 cap"))},
                {"RSSI", sdbus::Variant(rssi)},
                {"UUIDs", sdbus::Variant(std::vector<std::string>{VRDL_SERVICE})},
                {"ManufacturerData",
                 sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{{0x4B56, sdbus::Variant(mdata)}})}};
    }
};

TEST(BluezIds, AddressMapsToTheLastSixBytesAndBack) {
    // The six address bytes fill the end of the 16-byte id and the ten before them are zero. Case
    // is lost on the way, so the address comes back in capitals.
    auto id = bz::id_from_address("aa:BB:cc:01:02:ff");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuid.to_string(), "00000000-0000-0000-0000-aabbcc0102ff");
    EXPECT_EQ(bz::address_from_id(*id), "AA:BB:CC:01:02:FF");
    EXPECT_EQ(bz::device_path("/org/bluez/hci0", "AA:BB:CC:01:02:FF"), "/org/bluez/hci0/dev_AA_BB_CC_01_02_FF");
    // Refused are an empty text, five bytes, a G that is no hex digit, dashes for colons, and a
    // trailing colon.
    for (const char* bad : {"", "AA:BB:CC:01:02", "AA:BB:CC:01:02:FG", "AA-BB-CC-01-02-FF", "AA:BB:CC:01:02:FF:"}) {
        EXPECT_FALSE(bz::id_from_address(bad)) << bad;
    }
    // An id outside the address range names no BlueZ device.
    EXPECT_FALSE(bz::address_from_id(ble::PeripheralId{uuid(VRDL_SERVICE)}));
}

TEST_F(BluezBackend, AdapterInfoAndScanFilter) {
    auto a = adapter();
    auto info = run(a->adapter_info());
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.value(), "hci0 [00:01:02:03:04:05] test-host");

    ASSERT_TRUE(run(a->start_scan({{uuid(VRDL_SERVICE)}})).ok());
    auto calls = BUS.calls("/org/bluez/hci0", "SetDiscoveryFilter");
    // The mock counts calls from its start and not per test, so these numbers hold only if no
    // earlier test has scanned on hci0.
    ASSERT_EQ(calls.size(), 1u);
    auto filter = calls[0].at(0).get<std::map<std::string, sdbus::Variant>>();
    EXPECT_EQ(filter.at("UUIDs").get<std::vector<std::string>>(), std::vector<std::string>{VRDL_SERVICE});
    EXPECT_EQ(filter.at("Transport").get<std::string>(), "le");
    EXPECT_TRUE(filter.at("DuplicateData").get<bool>());
    EXPECT_EQ(BUS.calls("/org/bluez/hci0", "StartDiscovery").size(), 1u);
    // BlueZ answers a second start of ours with InProgress: we end our session and start anew.
    ASSERT_TRUE(run(a->start_scan({{uuid(VRDL_SERVICE)}})).ok());
    EXPECT_EQ(BUS.calls("/org/bluez/hci0", "StopDiscovery").size(), 1u);
    // One from the first scan, one that was answered with InProgress, and one after the
    // StopDiscovery between them. A single session remains from the three.
    EXPECT_EQ(BUS.calls("/org/bluez/hci0", "StartDiscovery").size(), 3u);
    EXPECT_EQ(BUS.discovery_sessions("/org/bluez/hci0"), 1u);
    ASSERT_TRUE(run(a->stop_scan()).ok());
    EXPECT_EQ(BUS.discovery_sessions("/org/bluez/hci0"), 0u);
    // "No discovery started": nothing of ours runs, which is what a stop asks for.
    ASSERT_TRUE(run(a->stop_scan()).ok());
}

TEST_F(BluezBackend, AdvertisementsBecomeEventsAndAKnownDeviceIsDiscoveredByEveryScan) {
    auto a = adapter();
    // Taken before the scan starts, so that the first discovery cannot be missed.
    auto rx = run(a->events());
    ASSERT_TRUE(rx.ok());
    auto& events = rx.value();
    ASSERT_TRUE(run(a->start_scan({})).ok());
    auto dev = BUS.add_device("C0:00:00:00:00:01", advert(-50, {0x5a, 0x01}));
    const auto id = *bz::id_from_address("C0:00:00:00:00:01");

    // A new device gives three events in a fixed order: discovered, manufacturer data, services.
    // Each next() takes exactly one, so an additional event in between would fail the following
    // check.
    auto e = next(events);
    ASSERT_TRUE(e && std::holds_alternative<ble::event::DeviceDiscovered>(*e));
    EXPECT_EQ(std::get<ble::event::DeviceDiscovered>(*e).id, id);
    e = next(events);
    ASSERT_TRUE(e && std::holds_alternative<ble::event::ManufacturerDataAdvertisement>(*e));
    EXPECT_EQ(std::get<ble::event::ManufacturerDataAdvertisement>(*e).data, (ble::ManufacturerData{{0x4B56, {0x5a, 0x01}}}));
    e = next(events);
    ASSERT_TRUE(e && std::holds_alternative<ble::event::ServicesAdvertisement>(*e));

    auto p = run(a->peripheral(id));
    ASSERT_TRUE(p.ok());
    auto props = run(p.value()->properties()).value();
    ASSERT_TRUE(props);
    EXPECT_EQ(props->local_name, "ZC-32 cap");
    EXPECT_EQ(props->rssi, -50);
    EXPECT_EQ(props->services, std::vector<Uuid>{uuid(VRDL_SERVICE)});

    // A repeated advertisement (DuplicateData): manufacturer data again, no second discovery.
    BUS.advertise(dev, {{"RSSI", sdbus::Variant(std::int16_t{-40})},
                        {"ManufacturerData", sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{{0x4B56, sdbus::Variant(Bytes{0x5a, 0x02})}})}});
    e = next(events);
    ASSERT_TRUE(e && std::holds_alternative<ble::event::ManufacturerDataAdvertisement>(*e));
    e = next(events);
    ASSERT_TRUE(e && std::holds_alternative<ble::event::DeviceUpdated>(*e));
    // Read after DeviceUpdated has arrived, when the stored properties already hold the new -40.
    EXPECT_EQ(run(p.value()->properties()).value()->rssi, -40);

    // A new scan: the device BlueZ already knows is discovered again at its next advertisement.
    ASSERT_TRUE(run(a->stop_scan()).ok());
    ASSERT_TRUE(run(a->start_scan({})).ok());
    // Only the signal strength changes, so no manufacturer data event stands between the discovery
    // and the update.
    BUS.advertise(dev, {{"RSSI", sdbus::Variant(std::int16_t{-45})}});
    e = next(events);
    ASSERT_TRUE(e && std::holds_alternative<ble::event::DeviceDiscovered>(*e));
    e = next(events);
    ASSERT_TRUE(e && std::holds_alternative<ble::event::DeviceUpdated>(*e));
    ASSERT_TRUE(run(a->stop_scan()).ok());
    // The mock lives on for the next tests, which should not find this device.
    BUS.remove_device(dev);
}

TEST_F(BluezBackend, ConnectSubscribeNotifyReadWriteDisconnect) {
    auto a = adapter();
    // No scan runs in this test: the backend finds the device by its id among the objects BlueZ
    // already has.
    auto dev = BUS.add_device("C0:00:00:00:00:02", advert(-50, {}));
    const auto id = *bz::id_from_address("C0:00:00:00:00:02");
    auto rx = run(a->events());
    auto p = run(a->peripheral(id)).value();
    // Empty until discover_services has run, although BlueZ already knows the device.
    EXPECT_TRUE(p->characteristics().empty());
    using Link = ble::Peripheral::Link;
    auto first = run(p->connect());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), Link::Opened);
    // A connected device: BlueZ answers AlreadyConnected, or plain success.
    for (const char* answer : {"", "success"}) {
        // Chooses how the mock answers a second Connect: the empty text leaves its
        // AlreadyConnected error, "success" makes it a plain reply. Both must give AlreadyOpen, so
        // the caller can tell that it did not open the link.
        BUS.set_failure(dev, "AlreadyConnected", answer);
        auto again = run(p->connect());
        ASSERT_TRUE(again.ok()) << "connecting a connected device is no failure";
        EXPECT_EQ(again.value(), Link::AlreadyOpen) << answer;
    }
    ASSERT_TRUE(run(p->discover_services()).ok());

    auto chars = p->characteristics();
    ASSERT_EQ(chars.size(), 3u);
    // The order is by UUID and not that of PROFILE: 00002a19, then 0d740002, then 0d740003. The
    // walk below depends on it.
    auto it = chars.begin();
    EXPECT_EQ(it->uuid, uuid(BATTERY_LEVEL));
    // Property bits as Bluetooth defines them: read 0x02 and notify 0x10 make 0x12. The write
    // characteristic below has 0x04 without response and 0x08 with response, together 0x0c.
    EXPECT_EQ(it->properties, 0x12);
    // Copies the characteristic before moving on; the copies serve as handles for the calls below.
    const auto battery = *it++;
    EXPECT_EQ(it->uuid, uuid(VRDL_WRITE));
    EXPECT_EQ(it->service_uuid, uuid(VRDL_SERVICE));
    EXPECT_EQ(it->properties, 0x0c);
    const auto tx = *it++;
    EXPECT_EQ(it->uuid, uuid(VRDL_DATA));
    EXPECT_EQ(it->properties, 0x10);
    const auto data = *it;

    ASSERT_TRUE(run(p->subscribe(data)).ok());
    ASSERT_TRUE(run(p->subscribe(data)).ok()) << "a second subscription is no failure";
    auto nrx = run(p->notifications());
    ASSERT_TRUE(nrx.ok());
    auto& notes = nrx.value();
    // A refused subscription leaves the characteristic's value changes out of the stream.
    auto battery_path = BUS.char_path(dev, BATTERY_LEVEL);
    BUS.set_failure(battery_path, "StartNotify", "org.bluez.Error.NotPermitted");
    ASSERT_FALSE(run(p->subscribe(battery)).ok());
    // The refused characteristic is notified first and the subscribed one second. If the refused
    // value got through, it would be the first note and fail the UUID check.
    BUS.notify(battery_path, {85});
    BUS.notify(BUS.char_path(dev, VRDL_DATA), {0});
    auto first_note = next(notes);
    ASSERT_TRUE(first_note);
    EXPECT_EQ(first_note->uuid, uuid(VRDL_DATA));
    BUS.set_failure(battery_path, "StartNotify", "");
    ASSERT_TRUE(run(p->subscribe(battery)).ok());

    // A read is answered and reported by BlueZ as a Value change too, after the reply or before
    // it: neither reaches the notification stream.
    for (const char* echo : {"", "before"}) {
        // The empty text has the mock send the Value change after the reply to the read, "before"
        // sends it ahead of it. The backend has to recognize its own read in both orders.
        BUS.set_failure(battery_path, "ReadEcho", echo);
        auto value = run(p->read(battery));
        ASSERT_TRUE(value.ok());
        EXPECT_EQ(value.value(), Bytes{85});
    }
    // The order is the test again: an echo that slipped through would be queued before this value,
    // and the next note would come from the battery instead.
    BUS.notify(BUS.char_path(dev, VRDL_DATA), {1, 2, 3});
    BUS.notify(battery_path, {85});
    auto n = next(notes);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->uuid, uuid(VRDL_DATA));
    EXPECT_EQ(n->value, (Bytes{1, 2, 3}));
    n = next(notes);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->uuid, uuid(BATTERY_LEVEL));
    EXPECT_EQ(n->value, Bytes{85}) << "a real notification equal to the read value still comes";
    // Absence can only be shown by waiting, so the bound is short here; a passing run always
    // spends it in full.
    EXPECT_FALSE(next(notes, 300ms)) << "nothing else: the read echoes were dropped";

    const Bytes frame{9, 8, 7};
    ASSERT_TRUE(run(p->write(tx, frame, ble::WriteType::WithoutResponse)).ok());
    ASSERT_TRUE(run(p->write(tx, frame, ble::WriteType::WithResponse)).ok());
    auto writes = BUS.calls(BUS.char_path(dev, VRDL_WRITE), "WriteValue");
    ASSERT_EQ(writes.size(), 2u);
    // The mock keeps the calls in order, so 0 is the write without response and 1 the one with it.
    // Argument 0 is the value and argument 1 the options.
    EXPECT_EQ(writes[0].at(0).get<Bytes>(), frame);
    using Options = std::map<std::string, sdbus::Variant>;
    // BlueZ's type option makes the difference: "command" asks for no answer from the device,
    // "request" waits for one.
    EXPECT_EQ(writes[0].at(1).get<Options>().at("type").get<std::string>(), "command");
    EXPECT_EQ(writes[1].at(1).get<Options>().at("type").get<std::string>(), "request");

    ASSERT_TRUE(run(p->disconnect()).ok());
    EXPECT_TRUE(closed_within(notes, WAIT)) << "the notification stream ends with the connection";
    bool disconnected = false;
    // The receiver dates from before the connection, so other events may come first and are passed
    // over. One second without an event ends the search.
    while (auto e = next(rx.value(), 1s)) {
        if (auto* d = std::get_if<ble::event::DeviceDisconnected>(&*e)) {
            disconnected = d->id == id;
            break;
        }
    }
    EXPECT_TRUE(disconnected);
    // Without a connection there is nothing to listen to, so asking for a new stream fails instead
    // of giving a silent one.
    EXPECT_FALSE(run(p->notifications()).ok());
    BUS.remove_device(dev);
}

TEST_F(BluezBackend, FailuresAndBoundsAreTheBackendsTexts) {
    auto a = adapter();
    // A well-formed address that no device has: this must come back as an error result.
    auto unknown = run(a->peripheral(*bz::id_from_address("C0:00:00:00:00:99")));
    EXPECT_FALSE(unknown.ok());

    auto dev = BUS.add_device("C0:00:00:00:00:03", advert(-50, {}));
    auto p = run(a->peripheral(*bz::id_from_address("C0:00:00:00:00:03"))).value();
    BUS.set_failure(dev, "Connect", "org.bluez.Error.Failed");
    auto r = run(p->connect());
    ASSERT_FALSE(r.ok());
    // The text is BlueZ's error name, a colon and its message, passed on unchanged.
    EXPECT_EQ(r.error().text, "org.bluez.Error.Failed: Connect failed (mock)");

    // Connected, but the services never resolve: the wait ends at its bound.
    BUS.set_failure(dev, "Connect", "");
    BUS.set_failure(dev, "ResolveServices", "never");
    // Connecting succeeds although the services never resolve, so connect does not wait for them.
    ASSERT_TRUE(run(p->connect()).ok());
    auto hub = run(bz::Hub::shared()).value();
    // Asked of the hub directly, where the bound is an argument, so the timeout takes 200 ms here.
    auto w = run(hub->services_resolved(dev, 200ms));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text, "Services were not resolved within 200 ms");
    // A disconnection during the wait ends it at once.
    auto pending = asio::co_spawn(RUNTIME->executor(), ze_test::optional_of(hub->services_resolved(dev, 5000ms)),
                                  asio::use_future);
    // Gives the wait time to begin, so that the disconnection falls into it and does not come
    // before it.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(run(p->disconnect()).ok());
    ASSERT_EQ(pending.wait_for(WAIT), std::future_status::ready);
    auto d = *pending.get();
    ASSERT_FALSE(d.ok());
    // The text is what proves the early end: a wait that ran its full 5000 ms would report that
    // the services were not resolved in time.
    EXPECT_EQ(d.error().text, "Device disconnected before its services were resolved.");
    BUS.remove_device(dev);
}

}  // namespace
