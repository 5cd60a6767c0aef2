// The Bluetooth LE core over the fake backend: adapter, scanning, the central event listener and
// the advertisement paths.
#include "ble/core.hpp"
#include "ble/lib.hpp"
#include "ble_harness.hpp"

namespace {

using namespace ble_test;

const std::string ID_TEXT = "0d0c0b0a-0908-0706-0504-030201000f0e";
// Parsed from ID_TEXT, so expected records and events can be composed from the text while the
// events carry the parsed id.
const ble::PeripheralId ID = pid(ID_TEXT);
const std::string SCAN_START = "INFO core start_scan_with_uuids: []";

using BleAdapter = BleFixture;

// --- init_ble_adapter ----------------------------------------------------------------------------

TEST_F(BleAdapter, InitLogsTheAdaptersAndStartsAListener) {
    // The second adapter's info contains quotes, which must come out escaped in the log record.
    // The first adapter in the manager's list is the one put to use; later ones are only named in
    // a DEBUG record.
    auto second = std::make_shared<fake::FakeAdapter>();
    second->script([](fake::AdapterScript& s) { s.info = "hci1 \"b\""; });
    adapter->script([](fake::AdapterScript& s) { s.info = "hci0"; });
    manager->adapters_list = {adapter, second};
    run(ble::init_ble_adapter());
    // This test calls init_ble_adapter directly, so it raises the fixture's count of listeners
    // itself to match the one just started.
    ++listeners;
    // The listener writes this record from its own task. Waiting for it, as the last of the six,
    // makes the comparison of the whole list below independent of timing.
    ASSERT_TRUE(log.wait_for("INFO core central.events listener started."));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "INFO core Using adapter: \"hci0\"",
                           "DEBUG core Other adapter: \"hci1 \\\"b\\\"\"",
                           "INFO core Central adapter initialized.",
                           "INFO core Starting central event listener...",
                           "INFO core Initializing central event listener...",
                           "INFO core central.events listener started.",
                       }));
    EXPECT_EQ(second->event_receivers(), 0u) << "only the first adapter is used";
}

TEST_F(BleAdapter, SecondInitStartsASecondListener) {
    // SetUp has already started one listener on this adapter and this call starts another. Both
    // receive the same event, so one disconnection gives two state events and two records.
    init();
    adapter->emit(ble::event::DeviceDisconnected{ID});
    ASSERT_TRUE(rec->wait_for("state " + ID_TEXT + " 3", 2));
    settle();
    EXPECT_EQ(log.count("INFO core DeviceDisconnected: " + ID_TEXT), 2u);
}

// Each case replaces the manager factory with one whose init fails at a different step: listing
// the adapters, finding one in the list, or asking for its info. A failed init must write no
// record, leave no event receiver on the new adapter and keep the adapter stored earlier.
TEST_F(BleAdapter, InitThatFailsKeepsTheStoredAdapter) {
    struct Case {
        const char* name;
        std::function<void(fake::FakeManager&, fake::FakeAdapter&)> spoil;
    };
    const Case cases[] = {
        {"adapter list fails", [](fake::FakeManager& m, fake::FakeAdapter&) { m.adapters_error = "no bus"; }},
        {"no adapter", [](fake::FakeManager& m, fake::FakeAdapter&) { m.adapters_list.clear(); }},
        {"info fails", [](fake::FakeManager&, fake::FakeAdapter& a) { a.script([](auto& s) { s.info_error = "gone"; }); }},
    };
    // The device is known only to the adapter of SetUp. A disconnect that reaches its journal
    // therefore shows which adapter is still stored.
    auto dev = adapter->add_peripheral(ID);
    for (const Case& c : cases) {
        auto m = std::make_shared<fake::FakeManager>();
        auto other = std::make_shared<fake::FakeAdapter>();
        m->adapters_list = {other};
        c.spoil(*m, *other);
        ble::install_manager_factory(fake::factory_for(m));
        log.clear();
        run(ble::init_ble_adapter());
        EXPECT_EQ(lines(), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(other->event_receivers(), 0u) << c.name;
        // The adapter of SetUp still serves.
        run_ok(ble::disconnect_ble(ID_TEXT));
        EXPECT_EQ(dev->journal().back(), "disconnect") << c.name;
    }
}

TEST_F(BleAdapter, AdapterInfoIsAskedOnlyWhenItsRecordPasses) {
    auto second = std::make_shared<fake::FakeAdapter>();
    manager->adapters_list = {adapter, second};
    const std::size_t before = adapter->info_requests();
    // At Warn neither the INFO record for the adapter in use nor the DEBUG record for the others
    // passes, so building their text, and with it the info request, must be skipped for both
    // adapters.
    base::set_max_level(base::Level::Warn);
    run(ble::init_ble_adapter());
    // The level is put back before the waiting starts, so that later records pass again.
    base::set_max_level(base::Level::Trace);
    ++listeners;
    // The listener's own start record may have been filtered out by the level, so the test watches
    // the number of event receivers instead of the log.
    ASSERT_TRUE(poll_until([&] { return adapter->event_receivers() >= listeners; }));
    EXPECT_EQ(adapter->info_requests(), before);
    EXPECT_EQ(second->info_requests(), 0u);
}

TEST_F(BleAdapter, ListenerWithoutAnEventStreamWarns) {
    auto broken = std::make_shared<fake::FakeAdapter>();
    // The adapter can be listed and described, and only its event stream fails. The init goes
    // through and the failure shows up in the listener as a warning. The listener count is not
    // raised, because no receiver comes into being.
    broken->script([](fake::AdapterScript& s) { s.events_error = "org.bluez.Error.NotReady"; });
    manager->adapters_list = {broken};
    run(ble::init_ble_adapter());
    ASSERT_TRUE(log.wait_for("WARN core Failed to initialize event listener: org.bluez.Error.NotReady"));
    EXPECT_EQ(log.count("INFO core central.events listener started."), 0u);
}

// --- Scanning ------------------------------------------------------------------------------------

TEST_F(BleAdapter, ScanStartsOnceWithItsFilterAndStops) {
    // The filter repeats a UUID on purpose: the backend must receive the list as given, in the
    // same order and with the duplicate kept.
    const std::vector<Uuid> filter = {ble::PELLIX_SERVICE_UUID, ble::VRDL_SERVICE_UUID, ble::PELLIX_SERVICE_UUID};
    run(ble::start_scan_with_uuids(filter));
    EXPECT_TRUE(run(ble::is_scan_running()));
    run(ble::start_scan_with_uuids({}));
    ASSERT_EQ(adapter->scans().size(), 1u) << "a second start while scanning changes nothing";
    EXPECT_EQ(adapter->scans()[0].services, filter);
    // Both starts write their record, because it comes before the check for a running scan. Only
    // the first one reaches the backend, so the second, empty filter appears in the log but not in
    // scans().
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "INFO core start_scan_with_uuids: [4de50001-a20c-ae01-bf63-0242ac130002, "
                           "0d740001-d26f-4dbb-95e8-a4f5c55c57a9, 4de50001-a20c-ae01-bf63-0242ac130002]",
                           SCAN_START,
                       }));
    run(ble::stop_scan());
    EXPECT_FALSE(run(ble::is_scan_running()));
    // The scan has already ended, so this second stop must not reach the backend and stops() stays
    // at one.
    run(ble::stop_scan());
    EXPECT_EQ(adapter->stops(), 1u) << "a stop without a scan asks nothing of the backend";
}

// The running flag follows what the backend accepted, not what was asked for. After a refused
// start it stays false, so the next start reaches the backend again; after a refused stop it stays
// true.
TEST_F(BleAdapter, RefusedStartAndStop) {
    adapter->script([](auto& s) { s.start_scan_error = "busy"; });
    run(ble::start_scan_with_uuids({}));
    EXPECT_FALSE(run(ble::is_scan_running()));
    adapter->script([](auto& s) { s.start_scan_error.reset(); s.stop_scan_error = "busy"; });
    run(ble::start_scan_with_uuids({}));
    EXPECT_TRUE(run(ble::is_scan_running()));
    run(ble::stop_scan());
    EXPECT_TRUE(run(ble::is_scan_running())) << "a refused stop leaves the scan running";
    adapter->script([](auto& s) { s.stop_scan_error.reset(); });
    // Refused requests are recorded just like accepted ones: two starts, the first of them
    // refused, and one refused stop give three records.
    EXPECT_EQ(lines(), (std::vector<std::string>{SCAN_START, SCAN_START, "INFO core stop_scan"}));
}

// All texts are parsed before anything is started or recorded. The first list holds one good text
// and one with a digit too few (35 characters instead of 36), and the good one must not lead to a
// scan on its own.
TEST_F(BleAdapter, ScanTextsAreAllParsedFirst) {
    const std::string upper = "4DE50001-A20C-AE01-BF63-0242AC130002";
    auto bad = run(ble::start_scan_with_uuid_texts({upper, "4de50001-a20c-ae01-bf63-0242ac13000"}));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "\"4de50001-a20c-ae01-bf63-0242ac13000\" does not parse as a UUID");
    // The explicit length of 37 keeps the NUL after the 36 valid characters inside the string. A
    // parser that stopped at the NUL would wrongly accept it.
    auto nul = run(ble::start_scan_with_uuid_texts({std::string("4de50001-a20c-ae01-bf63-0242ac130002\0", 37)}));
    ASSERT_FALSE(nul.ok());
    EXPECT_TRUE(adapter->scans().empty());
    EXPECT_FALSE(run(ble::is_scan_running()));
    EXPECT_EQ(lines(), std::vector<std::string>{});
    // Upper case and braces are accepted spellings. Both texts arrive at the backend as the same
    // ids as the constants.
    ASSERT_TRUE(run(ble::start_scan_with_uuid_texts({upper, "{0d740001-d26f-4dbb-95e8-a4f5c55c57a9}"})).ok());
    ASSERT_EQ(adapter->scans().size(), 1u);
    EXPECT_EQ(adapter->scans()[0].services, (std::vector<Uuid>{ble::PELLIX_SERVICE_UUID, ble::VRDL_SERVICE_UUID}));
}

// --- Central events ------------------------------------------------------------------------------

TEST_F(BleAdapter, EveryEventIsLogged) {
    // One listener handles the events in the order they were emitted. The disconnection is sent
    // last because it is the one that reaches a callable here, so waiting for it means that the
    // records before it are complete.
    adapter->emit(ble::event::DeviceDiscovered{ID});
    adapter->emit(ble::event::DeviceUpdated{ID});
    adapter->emit(ble::event::DeviceConnected{ID});
    // The company ids are given out of order to show that the record prints them sorted: 7 comes
    // before 0x564B, which is 22091 in decimal. An empty payload prints as [].
    adapter->emit(ble::event::ManufacturerDataAdvertisement{ID, {{0x564B, {1, 2}}, {7, {}}}});
    adapter->emit(ble::event::ServiceDataAdvertisement{ID, {{ble::BATTERY_LEVEL_UUID, {9}}}});
    adapter->emit(ble::event::ServicesAdvertisement{ID, {ble::VRDL_SERVICE_UUID}});
    adapter->emit(ble::event::StateUpdate{ble::CentralState::PoweredOff});
    adapter->emit(ble::event::DeviceDisconnected{ID});
    ASSERT_TRUE(rec->wait_for("state " + ID_TEXT + " 3"));
    EXPECT_EQ(log.lines(true), (std::vector<std::string>{
                                   "INFO core DeviceDiscovered: " + ID_TEXT,
                                   "TRACE core DeviceUpdated: " + ID_TEXT,
                                   "INFO core DeviceConnected: " + ID_TEXT,
                                   "DEBUG core ManufacturerDataAdvertisement: " + ID_TEXT + ", {7: [], 22091: [1, 2]}",
                                   "TRACE core ServiceDataAdvertisement: " + ID_TEXT +
                                       ", {00002a19-0000-1000-8000-00805f9b34fb: [9]}",
                                   "TRACE core ServicesAdvertisement: " + ID_TEXT + ", [0d740001-d26f-4dbb-95e8-a4f5c55c57a9]",
                                   "INFO core Central StateUpdate: PoweredOff",
                                   "INFO core DeviceDisconnected: " + ID_TEXT,
                                   "DEBUG lib run_connection_state_callback: " + ID_TEXT + ", Disconnected",
                               }));
    // The disconnection went out without a scan; the state update went nowhere.
    EXPECT_EQ(rec->events(), (std::vector<std::string>{"state " + ID_TEXT + " 3"}));
}

// The same discovery is emitted before, during and after a scan. It is logged three times but
// reported once, because the listener passes a discovery on only while a scan is running.
TEST_F(BleAdapter, DiscoveryOnlyWhileScanning) {
    auto dev = adapter->add_peripheral(ID);
    dev->script([](auto& s) { s.properties = ble::PeripheralProperties{"Cap", -61, {}, {}}; });
    adapter->emit(ble::event::DeviceDiscovered{ID});
    // The listener must have dealt with this event before the scan starts. Otherwise it could meet
    // it with the scan already running and report it.
    settle();
    EXPECT_TRUE(rec->events().empty()) << "before any scan";
    run(ble::start_scan_with_uuids({}));
    adapter->emit(ble::event::DeviceDiscovered{ID});
    // Waiting here, before the stop, keeps the second event within the scan. Without it the
    // listener might get to the event only after the scan has ended and drop it.
    ASSERT_TRUE(rec->wait_size(1));
    run(ble::stop_scan());
    adapter->emit(ble::event::DeviceDiscovered{ID});
    settle();
    // The text after the id is name, RSSI, pairing mode and battery level. A plain discovery
    // carries no manufacturer data, so the last two keep their defaults, false and 0.
    EXPECT_EQ(rec->events(), (std::vector<std::string>{"discovered " + ID_TEXT + " Cap -61 false 0"}));
    EXPECT_EQ(log.count("INFO core DeviceDiscovered: " + ID_TEXT), 3u);
}

// A missing name becomes N/A and a missing RSSI becomes 0. If the properties cannot be read or
// there are none, no result goes out at all.
TEST_F(BleAdapter, DiscoveryResultsFromProperties) {
    struct Case {
        const char* name;
        std::function<void(fake::PeripheralScript&)> script;
        std::optional<std::string> result;  // nothing: no result
    };
    const Case cases[] = {
        {"name and rssi", [](auto& s) { s.properties = ble::PeripheralProperties{"Zé \"1\"", 12, {}, {}}; },
         "Zé \"1\" 12 false 0"},
        {"no name, no rssi", [](auto& s) { s.properties = ble::PeripheralProperties{}; }, "N/A 0 false 0"},
        {"properties fail", [](auto& s) { s.properties_error = "gone"; }, std::nullopt},
        {"no properties", [](auto& s) { s.properties.reset(); }, std::nullopt},
    };
    run(ble::start_scan_with_uuids({}));
    auto dev = adapter->add_peripheral(ID);
    for (const Case& c : cases) {
        const std::size_t before = rec->events().size();
        // The script is reset first, so that an error or a value set by the previous case cannot
        // leak into this one.
        dev->script([&](fake::PeripheralScript& s) {
            s = fake::PeripheralScript{};
            c.script(s);
        });
        adapter->emit(ble::event::DeviceDiscovered{ID});
        // An unknown device gives nothing either, and the listener goes on.
        adapter->emit(ble::event::DeviceDiscovered{pid("00000000-0000-0000-0000-000000000001")});
        settle();
        auto events = rec->events();
        if (c.result) {
            ASSERT_EQ(events.size(), before + 1) << c.name;
            EXPECT_EQ(events.back(), "discovered " + ID_TEXT + " " + *c.result) << c.name;
        } else {
            EXPECT_EQ(events.size(), before) << c.name;
        }
    }
}

// One advertisement and what must come of it. The services come from the device's properties and
// choose the layout, while data is the event's payload keyed by company id. The warnings are the
// WARN records expected, in order.
struct ManufacturerCase {
    const char* name;
    std::vector<Uuid> services;
    ble::ManufacturerData data;
    int battery;
    bool pairing;
    std::vector<std::string> warnings;
};

// Two byte layouts are told apart by the advertised service. With the VRDL service, byte 0 is the
// battery level and byte 1 equal to 1 means pairing, so {0x5A, 0x01} gives 90 and true. With the
// PELLIX service these are bytes 6 and 7, so eight bytes ending in 0x64, 0x01 give 100 and true. A
// payload too short for its layout gives 0 and false, even when one of its two bytes is there.
TEST_F(BleAdapter, ManufacturerDataLayouts) {
    const auto V = ble::VRDL_SERVICE_UUID;
    const auto P = ble::PELLIX_SERVICE_UUID;
    const std::string no_data = "WARN core No manufacturer data found.";
    const std::string vrdl = "WARN core is_vrdl: true, is_pellix: false";
    const std::string pellix = "WARN core is_vrdl: false, is_pellix: true";
    const std::string both = "WARN core is_vrdl: true, is_pellix: true";
    // Precedence is tested too. With both services the first layout wins: 0x5A, 0x01 at the front
    // gives 90 and true, although bytes 6 and 7 would give 100 and false. Company id 0x4B56 is
    // preferred to 0x564B, so 0x44 gives 68 rather than 51 from 0x33. The warning about missing
    // data appears only when a service has chosen a layout.
    const ManufacturerCase cases[] = {
        {"vrdl pairing", {V}, {{0x4B56, {0x5A, 0x01}}}, 90, true, {vrdl}},
        {"vrdl not pairing", {V}, {{0x4B56, {0x5A, 0x02}}}, 90, false, {vrdl}},
        {"vrdl extra bytes", {V}, {{0x4B56, {0xFF, 0x01, 7, 7}}}, 255, true, {vrdl}},
        {"vrdl short", {V}, {{0x4B56, {0x5A}}}, 0, false, {vrdl}},
        {"pellix 8 bytes", {P}, {{0x4B56, {0, 0, 0, 0, 0, 0, 0x64, 0x01}}}, 100, true, {pellix}},
        {"pellix 7 bytes", {P}, {{0x4B56, {0, 0, 0, 0, 0, 0, 0x64}}}, 0, false, {pellix}},
        {"pellix short vrdl layout ignored", {P}, {{0x4B56, {0x5A, 0x01}}}, 0, false, {pellix}},
        {"both services, vrdl layout wins", {P, V}, {{0x4B56, {0x5A, 0x01, 0, 0, 0, 0, 0x64, 0x00}}}, 90, true, {both}},
        {"both services, short", {V, P}, {{0x4B56, {0x5A}}}, 0, false, {both}},
        {"secondary company id", {V}, {{0x564B, {0x33, 0x01}}}, 51, true, {vrdl}},
        {"primary company id first", {V}, {{0x564B, {0x33, 0x01}}, {0x4B56, {0x44, 0x00}}}, 68, false, {vrdl}},
        {"other company only", {V}, {{0x004C, {0x5A, 0x01}}}, 0, false, {vrdl, no_data}},
        {"empty map", {V}, {}, 0, false, {vrdl, no_data}},
        {"no classifying service", {ble::BATTERY_LEVEL_UUID}, {{0x4B56, {0x5A, 0x01}}}, 0, false, {}},
        {"nothing advertised, empty map", {}, {}, 0, false, {}},
    };
    run(ble::start_scan_with_uuids({}));
    auto dev = adapter->add_peripheral(ID);
    for (const ManufacturerCase& c : cases) {
        // The properties supply name, RSSI and services, but their own manufacturer data stays
        // empty. The decoded values can therefore come only from the event.
        dev->script([&](auto& s) { s.properties = ble::PeripheralProperties{"Cap", -40, c.services, {}}; });
        log.clear();
        // Results pile up in the recorder over the cases, so each case waits for one more than
        // there were before it.
        const std::size_t before = rec->events().size();
        adapter->emit(ble::event::ManufacturerDataAdvertisement{ID, c.data});
        ASSERT_TRUE(rec->wait_size(before + 1)) << c.name;
        EXPECT_EQ(rec->events().back(), fmt::format("scan {} Cap -40 {} {}", ID_TEXT, c.pairing, c.battery)) << c.name;
        // Only the warnings are picked out, since the other records of the same event are checked
        // separately.
        std::vector<std::string> warnings;
        for (const auto& l : lines()) {
            if (l.starts_with("WARN")) warnings.push_back(l);
        }
        EXPECT_EQ(warnings, c.warnings) << c.name;
        EXPECT_EQ(log.count(fmt::format("INFO core Device address: \"{}\", name: Some(\"Cap\"), RSSI: -40, "
                                        "is_in_pairing_mode: {}, battery_level: {}",
                                        ID_TEXT, c.pairing, c.battery)),
                  1u)
            << c.name;
    }
}

// The two sources disagree on purpose. The properties hold {0x11, 0x01}, which would give 17 and
// pairing; the event holds {0x5A, 0x02}, which gives 90 and not pairing. The result must show the
// second pair.
TEST_F(BleAdapter, ManufacturerDataDecodesTheEventNotTheProperties) {
    run(ble::start_scan_with_uuids({}));
    auto dev = adapter->add_peripheral(ID);
    dev->script([](auto& s) {
        s.properties = ble::PeripheralProperties{std::nullopt, std::nullopt, {ble::VRDL_SERVICE_UUID}, {{0x4B56, {0x11, 0x01}}}};
    });
    // Every advertisement of a scan gives a result, not only the first.
    for (int i = 0; i < 3; ++i) {
        adapter->emit(ble::event::ManufacturerDataAdvertisement{ID, {{0x4B56, {0x5A, 0x02}}}});
    }
    ASSERT_TRUE(rec->wait_size(3));
    // A missing name is N/A in the result but None in the record below, while a missing RSSI is 0
    // in both.
    EXPECT_EQ(rec->events(), std::vector<std::string>(3, "scan " + ID_TEXT + " N/A 0 false 90"));
    EXPECT_EQ(log.count("INFO core Device address: \"" + ID_TEXT +
                        "\", name: None, RSSI: 0, is_in_pairing_mode: false, battery_level: 90"),
              3u);
    EXPECT_EQ(log.count("TRACE core ManufacturerDataAdvertisement: " + ID_TEXT + ", {19286: [90, 2]}"), 3u);
}

// Three events that must give no result: one before the scan, one from an unknown device and one
// from a device whose properties cannot be read.
TEST_F(BleAdapter, ManufacturerDataOnlyWhileScanningAndForKnownDevices) {
    auto dev = adapter->add_peripheral(ID);
    adapter->emit(ble::event::ManufacturerDataAdvertisement{ID, {{0x4B56, {0x5A, 0x01}}}});
    // The first event has to be handled while no scan is running, so the listener is given time
    // before the scan starts.
    settle();
    run(ble::start_scan_with_uuids({}));
    adapter->emit(ble::event::ManufacturerDataAdvertisement{pid("00000000-0000-0000-0000-000000000001"), {}});
    dev->script([](auto& s) { s.properties_error = "gone"; });
    adapter->emit(ble::event::ManufacturerDataAdvertisement{ID, {}});
    settle();
    EXPECT_TRUE(rec->events().empty());
    // Choosing a layout and finding no data both leave warnings. Their absence shows that none of
    // the three events got as far as the decoding.
    for (const auto& l : lines()) {
        EXPECT_FALSE(l.starts_with("WARN")) << l;
    }
}

// Adapter state changes end in the log. No recorded slot may see them, whichever state is
// reported.
TEST_F(BleAdapter, AdapterStateCallableIsNeverCalled) {
    adapter->emit(ble::event::StateUpdate{ble::CentralState::PoweredOn});
    adapter->emit(ble::event::StateUpdate{ble::CentralState::Unknown});
    settle();
    EXPECT_TRUE(rec->events().empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{"INFO core Central StateUpdate: PoweredOn",
                                                 "INFO core Central StateUpdate: Unknown"}));
}

TEST_F(BleAdapter, LaggingListenerCountsWhatItLost) {
    // Hold the listener inside a callable while more events arrive than the ring holds.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> entered{false};
    // The shared future is captured by value and the wait has a time limit, so the listener comes
    // free again even if the test never reaches the release.
    ble::install_connection_state_callback([&, released](std::string, std::uint8_t) {
        entered = true;
        released.wait_for(WAIT);
    });
    adapter->emit(ble::event::DeviceDisconnected{ID});
    // The disconnection must have left the ring before the flood starts. If it were still queued,
    // it would take up a place and the number of lost events would no longer be 5.
    ASSERT_TRUE(poll_until([&] { return entered.load(); }));
    // With the listener held, the ring can keep only its capacity. Five events more than that push
    // out the five oldest, and the listener learns the number when it reads again.
    for (std::size_t i = 0; i < ble::CENTRAL_EVENT_CHANNEL_CAPACITY + 5; ++i) {
        adapter->emit(ble::event::DeviceUpdated{ID});
    }
    release.set_value();
    EXPECT_TRUE(log.wait_for("WARN core central.events lagged: 5 events lost."));
    // The callable installed above refers to locals of this test, so it is replaced before they go
    // out of scope.
    install_recorder(rec, CONNECTION);
    settle();
}

}  // namespace
