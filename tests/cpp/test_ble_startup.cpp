// The Bluetooth core as a process finds it at start: empty slots, no adapter, no scan. The tests
// of this file run in order in their own process.
#include "ble/core.hpp"
#include "ble/lib.hpp"
#include "ble_harness.hpp"

namespace {

using namespace ble_test;

// Shared by all tests here; the log checks also build their expected lines from this text, so it
// has to match the form in which the core prints an id.
const std::string ID_TEXT = "0d0c0b0a-0908-0706-0504-030201000f0e";
const ble::PeripheralId ID = pid(ID_TEXT);

// Each dispatcher is called once with its slot empty. The exact comparison at the end proves both
// halves: the connection state call writes its one line, and the other five write nothing.
TEST(BleFresh, EmptySlotsDoNothingButTheConnectionStateRecord) {
    auto& log = TestLog::get();
    log.clear();
    EXPECT_FALSE(ble::has_device_info_callback());
    EXPECT_FALSE(ble::has_device_discovered_callback());
    EXPECT_FALSE(ble::has_scan_result_callback());
    ble::run_device_discovered_callback(ble::ScanResult{});
    ble::run_scan_result_callback(ble::ScanResult{});
    ble::run_received_data_callback(ID, {1, 2});
    ble::run_battery_level_callback(ID, 5);
    ble::run_device_info_callback(ID, ble::BLEDeviceInfo{});
    ble::run_connection_state_callback(ID, ble::ConnectionState::Connecting);
    EXPECT_EQ(log.lines(true), (std::vector<std::string>{"DEBUG lib run_connection_state_callback: " + ID_TEXT + ", Connecting"}));
}

TEST(BleFresh, BeforeAnyAdapterOperationsOnlyLog) {
    auto& log = TestLog::get();
    auto rec = std::make_shared<SlotRecorder>();
    // Only the connection slot gets a recorder, so the empty event list at the end shows that a
    // connect without an adapter reports no state, not even a failed one.
    install_recorder(rec, CONNECTION);
    log.clear();

    run(ble::start_scan_with_uuids({}));
    // The start above was logged but did not take effect, so the log line alone is no sign of a
    // running scan.
    EXPECT_FALSE(run(ble::is_scan_running()));
    run(ble::stop_scan());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO core start_scan_with_uuids: []", "INFO core stop_scan"}));

    // Without an adapter even an id that does not parse only reports the missing adapter.
    for (const std::string& id : {ID_TEXT, std::string("not a uuid")}) {
        log.clear();
        run_ok(ble::connect_ble(id));
        run_ok(ble::disconnect_ble(id));
        run_ok(ble::write_value(id, Bytes(45, 1), ble::WriteType::WithoutResponse));
        const std::string no_adapter = "ERROR lib No central adapter available.";
        // One line for each of the three calls, and the same three for both ids.
        EXPECT_EQ(log.lines(true), (std::vector<std::string>{no_adapter, no_adapter, no_adapter})) << id;
    }
    EXPECT_TRUE(rec->events().empty());
}

// With the adapter-state, discovery, scan-result and device-info slots still empty.
class BleFreshAdapter : public BleFixture {
public:
    BleFreshAdapter() : BleFixture(CONNECTION | DATA | BATTERY) {}
};

TEST_F(BleFreshAdapter, NoDeviceInfoReadWithoutItsSlot) {
    auto dev = adapter->add_peripheral(ID);
    dev->script([](fake::PeripheralScript& s) {
        s.gatt = standard_gatt();
        // The device offers every device info characteristic with a value, so the missing reads
        // below can only come from the empty slot, not from a device that has nothing to read.
        for (const auto& dis : ble::DEVICE_INFO_UUIDS) {
            s.gatt.insert(chr(dis, DIS_SERVICE, 0x02));
            s.values[dis] = {'x'};
        }
    });
    run_ok(ble::connect_ble(ID_TEXT));
    // The checks below look for things that must not happen. Without waiting for this state they
    // could pass simply because the connection had not got that far.
    ASSERT_TRUE(rec->wait_for("state " + ID_TEXT + " 1"));
    // The prefix covers the short UUIDs 2a20 to 2a2f in their long text form, such as 00002a29.
    for (const auto& line : dev->journal()) {
        EXPECT_FALSE(line.starts_with("read 00002a2")) << line;
    }
    for (const auto& line : log.lines()) {
        EXPECT_FALSE(line.starts_with("INFO core Device info")) << line;
    }
}

TEST_F(BleFreshAdapter, AdvertisementsWithoutSlotsAreOnlyLogged) {
    auto dev = adapter->add_peripheral(ID);
    run(ble::start_scan_with_uuids({}));
    adapter->emit(ble::event::DeviceDiscovered{ID});
    // The company key is logged in decimal: 0x4B56 is 19286.
    adapter->emit(ble::event::ManufacturerDataAdvertisement{ID, {{0x4B56, {90, 1}}}});
    settle();
    EXPECT_TRUE(dev->journal().empty()) << "the device was looked at";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO core start_scan_with_uuids: []",
                               "INFO core DeviceDiscovered: " + ID_TEXT,
                               "DEBUG core ManufacturerDataAdvertisement: " + ID_TEXT + ", {19286: [90, 1]}",
                           }));
}

// Last: it fills the slot for the rest of the process.
TEST(BleFreshLast, DeviceInfoSlotCountsAsFilledFromTheFirstInstall) {
    // Holds only while no earlier test in this process has installed a device info callback. The
    // second install below checks that replacing a callback leaves the slot counted as filled.
    EXPECT_FALSE(ble::has_device_info_callback());
    ble::install_device_info_callback([](std::string, ble::BLEDeviceInfo) {});
    EXPECT_TRUE(ble::has_device_info_callback());
    ble::install_device_info_callback([](std::string, ble::BLEDeviceInfo) {});
    EXPECT_TRUE(ble::has_device_info_callback());
}

}  // namespace
