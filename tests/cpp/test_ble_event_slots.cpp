// The event slots' discipline: replacing, re-entrant installs, installs during a long call.
#include <atomic>
#include <future>
#include <latch>

#include "ble_harness.hpp"

namespace {

using namespace ble_test;

// Written in upper case on purpose: the callables must receive the id in lower case whatever the
// spelling it was parsed from.
const ble::PeripheralId ID = pid("0D0C0B0A-0908-0706-0504-030201000F0E");

TEST(EventSlots, SecondInstallReplacesAndReleasesTheFirst) {
    // After the move the callable holds the only strong reference to the token. The weak pointer
    // therefore expires exactly when the slot lets go of the first callable, which must happen at
    // the second install and not later.
    auto first_token = std::make_shared<int>(1);
    std::weak_ptr<int> first_alive = first_token;
    std::vector<std::string> calls;
    ble::install_battery_level_callback(
        [t = std::move(first_token), &calls](std::string, std::uint8_t l) { calls.push_back(fmt::format("first {}", l)); });
    ble::run_battery_level_callback(ID, 1);
    ble::install_battery_level_callback(
        [&calls](std::string id, std::uint8_t l) { calls.push_back(fmt::format("second {} {}", id, l)); });
    EXPECT_TRUE(first_alive.expired());
    ble::run_battery_level_callback(ID, 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "second 0d0c0b0a-0908-0706-0504-030201000f0e 2"}));
}

TEST(EventSlots, CallableInstallingIntoItsOwnSlotDoesNotBlock) {
    std::vector<std::string> calls;
    // The callable replaces itself while it is running. A slot that held its lock during the call
    // would deadlock here, so the call has to be made outside the lock. The replacement takes
    // effect from the next call on.
    ble::install_received_data_callback([&calls](std::string, Bytes d) {
        calls.push_back("old " + hex(d));
        ble::install_received_data_callback([&calls](std::string, Bytes d2) { calls.push_back("new " + hex(d2)); });
    });
    // On another thread, so a deadlock shows as a time-out rather than a hung test.
    auto done = std::async(std::launch::async, [] {
        ble::run_received_data_callback(ID, {1});
        ble::run_received_data_callback(ID, {2});
    });
    ASSERT_EQ(done.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(calls, (std::vector<std::string>{"old [01]", "new [02]"}));
}

// The old callable is held inside its call by the shared future, and the latch tells the test that
// it has got there. Only then does the install start, so the two are sure to overlap.
TEST(EventSlots, InstallDuringALongCallReturnsAtOnce) {
    std::latch entered(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> old_calls{0};
    std::atomic<int> new_calls{0};
    ble::install_connection_state_callback([&, released](std::string, std::uint8_t) {
        ++old_calls;
        entered.count_down();
        released.wait_for(WAIT);
    });
    auto long_call = std::async(std::launch::async, [] { ble::run_connection_state_callback(ID, ble::ConnectionState::Connected); });
    entered.wait();
    auto install = std::async(std::launch::async, [&] {
        ble::install_connection_state_callback([&](std::string, std::uint8_t) { ++new_calls; });
    });
    EXPECT_EQ(install.wait_for(WAIT), std::future_status::ready) << "install waited for the running call";
    // A zero wait that times out proves that the old call was still running when the install had
    // finished.
    EXPECT_EQ(long_call.wait_for(0ms), std::future_status::timeout);
    // Made while the old call is still held, this one must reach the new callable. Calls through
    // one slot can therefore overlap on different threads.
    ble::run_connection_state_callback(ID, ble::ConnectionState::Connected);
    EXPECT_EQ(new_calls, 1);
    release.set_value();
    ASSERT_EQ(long_call.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(old_calls, 1);
}

TEST(EventSlots, ConnectionStateRecordComesFirstAndIdsAreLowerCase) {
    auto& log = TestLog::get();
    log.clear();
    std::vector<std::string> seen;
    // Each call notes how many records exist at that moment. A count of 1 shows that the record
    // was written before the callable ran.
    ble::install_connection_state_callback([&](std::string id, std::uint8_t s) {
        seen.push_back(fmt::format("{} {} after {} records", id, s, log.lines().size()));
    });
    ble::run_connection_state_callback(ID, ble::ConnectionState::Disconnecting);
    EXPECT_EQ(seen, (std::vector<std::string>{"0d0c0b0a-0908-0706-0504-030201000f0e 2 after 1 records"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "DEBUG lib run_connection_state_callback: 0d0c0b0a-0908-0706-0504-030201000f0e, Disconnecting"}));
}

TEST(EventSlots, RecordsAndArgumentsReachTheCallableWhole) {
    // Both start empty, so a callable that is never called fails the comparisons below just as a
    // wrong value does.
    std::optional<ble::BLEDeviceInfo> info;
    std::optional<ble::ScanResult> scan;
    ble::install_device_info_callback([&](std::string, ble::BLEDeviceInfo i) { info = std::move(i); });
    ble::install_scan_result_callback([&](ble::ScanResult r) { scan = std::move(r); });
    // The serial has a NUL inside and an explicit length of 3. It must arrive with all three
    // characters, not cut off at the NUL.
    const ble::BLEDeviceInfo sent{"M", "N", std::string("S\0x", 3), "H", "F"};
    ble::run_device_info_callback(ID, sent);
    const ble::ScanResult r{"id", "name", -70, true, 90};
    ble::run_scan_result_callback(r);
    EXPECT_EQ(info, sent);
    EXPECT_EQ(scan, r);
}

}  // namespace
