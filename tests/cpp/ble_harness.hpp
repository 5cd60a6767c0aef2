// Shared pieces of the Bluetooth core tests: a process-wide log capture, a recorder for the event
// slots, bounded waits, and standard fake devices.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "ble/core.hpp"
#include "ble/event_slots.hpp"
#include "ble/fake/fake_central.hpp"
#include "ble/profile.hpp"
#include "runtime/runtime.hpp"
#include "shared_runtime_exit.hpp"

namespace ble_test {

namespace ble = ze_zidev_ivo::ble;
namespace fake = ze_zidev_ivo::ble::fake;
namespace base = ze_zidev_ivo::base;
using namespace std::chrono_literals;
using ble::Bytes;
using ble::Uuid;

constexpr auto WAIT = 10s;  // every wait is bounded: a missing event fails the test

// Waits for `pred` (checked under `m`) at most WAIT.
template <typename Pred>
bool wait_until(std::mutex& m, std::condition_variable& cv, Pred pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, WAIT, pred);
}

// Installed once and never destroyed: background tasks of earlier tests may still log.
class TestLog final : public base::Logger {
public:
    static TestLog& get() {
        static auto* log = [] {
            auto* l = new TestLog();
            base::set_logger(l);
            base::set_max_level(base::Level::Trace);
            return l;
        }();
        return *log;
    }

    bool enabled(base::Level, std::string_view) noexcept override { return true; }
    void log(const base::Record& r) noexcept override {
        std::lock_guard lock(mutex_);
        std::string_view t = r.target;
        if (auto pos = t.rfind("::"); pos != std::string_view::npos) {
            t = t.substr(pos + 2);
        }
        lines_.push_back(std::string(level_name(r.level)) + " " + std::string(t) + " " +
                         std::string(r.message));
        cv_.notify_all();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // "LEVEL target message" lines, target being the last path element (core, lib); Trace included
    // only when asked.
    std::vector<std::string> lines(bool with_trace = false) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (with_trace || !l.starts_with("TRACE")) {
                out.push_back(l);
            }
        }
        return out;
    }
    std::size_t count(const std::string& line) {
        std::lock_guard lock(mutex_);
        return std::count(lines_.begin(), lines_.end(), line);
    }
    bool wait_for(const std::string& line, std::size_t times = 1) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, WAIT, [&] {
            return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times;
        });
    }

private:
    static const char* level_name(base::Level l) {
        switch (l) {
            case base::Level::Error: return "ERROR";
            case base::Level::Warn: return "WARN";
            case base::Level::Info: return "INFO";
            case base::Level::Debug: return "DEBUG";
            case base::Level::Trace: return "TRACE";
        }
        return "?";
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

inline std::string hex(const Bytes& b) {
    std::string s;
    base::append_bytes_hex(s, b);
    return s;
}

inline std::string scan_text(const ble::ScanResult& r) {
    return fmt::format("{} {} {} {} {}", r.id, r.name, r.rssi, r.is_in_pairing_mode, r.battery_level);
}

// Every slot call as one line, in arrival order.
class SlotRecorder {
public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(line));
        cv_.notify_all();
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool wait_for(const std::string& line, std::size_t times = 1) {
        return wait_until(mutex_, cv_, [&] {
            return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), line)) >= times;
        });
    }
    bool wait_size(std::size_t n) {
        return wait_until(mutex_, cv_, [&] { return events_.size() >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

enum Slots : unsigned {
    ADAPTER_STATE = 1, DISCOVERED = 2, SCAN = 4, CONNECTION = 8, DATA = 16, BATTERY = 32, INFO = 64,
    ALL = 127,
};

inline void install_recorder(const std::shared_ptr<SlotRecorder>& rec, unsigned which) {
    if (which & ADAPTER_STATE) {
        ble::install_adapter_state_callback([rec](std::uint8_t s) { rec->add(fmt::format("adapter {}", s)); });
    }
    if (which & DISCOVERED) {
        ble::install_device_discovered_callback(
            [rec](ble::ScanResult r) { rec->add("discovered " + scan_text(r)); });
    }
    if (which & SCAN) {
        ble::install_scan_result_callback([rec](ble::ScanResult r) { rec->add("scan " + scan_text(r)); });
    }
    if (which & CONNECTION) {
        ble::install_connection_state_callback(
            [rec](std::string id, std::uint8_t s) { rec->add(fmt::format("state {} {}", id, s)); });
    }
    if (which & DATA) {
        ble::install_received_data_callback(
            [rec](std::string id, Bytes d) { rec->add(fmt::format("data {} {}", id, hex(d))); });
    }
    if (which & BATTERY) {
        ble::install_battery_level_callback(
            [rec](std::string id, std::uint8_t l) { rec->add(fmt::format("battery {} {}", id, l)); });
    }
    if (which & INFO) {
        ble::install_device_info_callback(
            [rec](std::string id, ble::BLEDeviceInfo i) { rec->add(fmt::format("info {} {}", id, i)); });
    }
}

// Runs an operation on the shared run-time and waits for it (bounded).
template <typename T>
T run(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    auto f = asio::co_spawn(ze_zidev_ivo::runtime::shared().executor(), wrapped(std::move(task)),
                            asio::use_future);
    if (f.wait_for(WAIT) != std::future_status::ready) {
        ADD_FAILURE() << "operation did not end";
        std::abort();
    }
    return *f.get();
}

inline void run(asio::awaitable<void> task) {
    auto f = asio::co_spawn(ze_zidev_ivo::runtime::shared().executor(), std::move(task), asio::use_future);
    if (f.wait_for(WAIT) != std::future_status::ready) {
        ADD_FAILURE() << "operation did not end";
        std::abort();
    }
    f.get();
}

// An operation that may only fail for an unparsable id, given a good one.
inline void run_ok(asio::awaitable<ble::Status> task) {
    auto status = run(std::move(task));
    EXPECT_TRUE(status.ok()) << status.error().text;
}

inline bool wait_value(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + WAIT;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline Uuid u(std::string_view text) { return *Uuid::parse(text); }

inline const Uuid RX_UUID = u("0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
inline const Uuid TX_UUID = u("0d740002-d26f-4dbb-95e8-a4f5c55c57a9");
inline const Uuid BATTERY_SERVICE = Uuid::from_u16(0x180F);
inline const Uuid DIS_SERVICE = Uuid::from_u16(0x180A);
inline const Uuid OTHER_SERVICE = u("12345678-0000-1000-8000-00805f9b34fb");

inline ble::Characteristic chr(Uuid uuid, Uuid service, std::uint8_t props) {
    return ble::Characteristic{uuid, service, props, {}};
}

// The data service of a device, with the Battery Level characteristic.
inline ble::CharacteristicSet standard_gatt() {
    return {
        chr(RX_UUID, ble::VRDL_SERVICE_UUID, ble::CHAR_PROP_NOTIFY),
        chr(TX_UUID, ble::VRDL_SERVICE_UUID, ble::CHAR_PROP_WRITE | ble::CHAR_PROP_WRITE_WITHOUT_RESPONSE),
        chr(ble::BATTERY_LEVEL_UUID, BATTERY_SERVICE, 0x02 | ble::CHAR_PROP_NOTIFY),
    };
}

inline ble::PeripheralId pid(std::string_view text) { return ble::PeripheralId{*Uuid::parse(text)}; }

// A fresh fake backend with one adapter, initialised, its listener running, recorders in the
// chosen slots. Tear-down stops any scan and ends every stream, so the test's tasks end.
class BleFixture : public ::testing::Test {
protected:
    explicit BleFixture(unsigned slots = ALL) : slots_(slots) {}

    void SetUp() override {
        manager->adapters_list = {adapter};
        ble::install_manager_factory(fake::factory_for(manager));
        install_recorder(rec, slots_);
        init();
    }
    // Every task of the test has ended afterwards: the listeners have logged their end and the
    // notification tasks have released their devices.
    void TearDown() override {
        run(ble::stop_scan());
        auto devices = adapter->shut_down();
        EXPECT_TRUE(log.wait_for("INFO core central.events stopped.", listeners));
        EXPECT_TRUE(wait_value([&] {
            return std::all_of(devices.begin(), devices.end(), [](const auto& d) { return d.expired(); });
        })) << "a notification task did not end";
    }
    // One more init_ble_adapter (one more listener); the log starts afresh.
    void init() {
        run(ble::init_ble_adapter());
        ++listeners;
        ASSERT_TRUE(wait_value([&] { return adapter->event_receivers() >= listeners; }));
        log.clear();
    }
    // Waits until the listeners have handled every event sent before this call.
    void settle() {
        ++settles;
        const auto sentinel = pid(fmt::format("ffffffff-0000-0000-0000-{:012x}", settles));
        adapter->emit(ble::event::ServicesAdvertisement{sentinel, {}});
        ASSERT_TRUE(log.wait_for(fmt::format("TRACE core ServicesAdvertisement: {}, []", sentinel), listeners));
    }
    // The non-Trace records without the listener's sentinel handling.
    std::vector<std::string> lines() { return log.lines(); }

    TestLog& log = TestLog::get();
    std::shared_ptr<fake::FakeManager> manager = std::make_shared<fake::FakeManager>();
    std::shared_ptr<fake::FakeAdapter> adapter = std::make_shared<fake::FakeAdapter>();
    std::shared_ptr<SlotRecorder> rec = std::make_shared<SlotRecorder>();
    std::size_t listeners = 0;
    int settles = 0;

private:
    unsigned slots_;
};

}  // namespace ble_test
