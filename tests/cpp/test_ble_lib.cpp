// Connections, notifications, disconnection, writes and the exported disconnect entry, over the
// fake backend.
#include <memory>
#include <new>

#include "ble/core.hpp"
#include "ble/exports.hpp"
#include "ble/lib.hpp"
#include "ble_harness.hpp"
#include "proto/eeg_cap/msg_builder.hpp"

namespace {

using namespace ble_test;

// The lower-case form, which is how ids appear in events and records. Tests that pass other
// spellings still compare against this text.
const std::string ID_TEXT = "0d0c0b0a-0908-0706-0504-030201000f0e";
const ble::PeripheralId ID = pid(ID_TEXT);
// The numbers in the recorder's state lines are the values handed to the connection callable: 0
// Connecting, 1 Connected, 2 Disconnecting, 3 Disconnected.
const std::string CONNECTING = "state " + ID_TEXT + " 0";
const std::string CONNECTED = "state " + ID_TEXT + " 1";
const std::string DISCONNECTING = "state " + ID_TEXT + " 2";
const std::string DISCONNECTED = "state " + ID_TEXT + " 3";

// Gives each test one known device that can be connected successfully as it stands. Tests then
// change its script to make a single step fail, or add a new device under the same id to start
// afresh.
class BleConnect : public BleFixture {
protected:
    void SetUp() override {
        BleFixture::SetUp();
        dev = adapter->add_peripheral(ID);
        dev->script([](fake::PeripheralScript& s) {
            s.gatt = standard_gatt();
            // The level is the first byte alone: 0x50 is 80, and the trailing 0x07 must be
            // ignored.
            s.values[ble::BATTERY_LEVEL_UUID] = {0x50, 0x07};
            s.properties = ble::PeripheralProperties{"Cap", -50, {}, {}};
        });
    }
    void TearDown() override {
        // The test's own reference to the device is dropped before the base fixture takes the rest
        // down.
        dev.reset();
        BleFixture::TearDown();
    }
    // Connects and waits until the notification task listens and the listener has handled the
    // link's DeviceConnected: that record comes from the listener, after connect_ble has returned.
    void connect(const std::string& id = ID_TEXT) {
        // Taken before the connect, because a repeated connect adds a receiver to those already
        // there. Waiting for more than this number works for the first connect and for later ones.
        const std::size_t receivers = dev->notification_receivers();
        run_ok(ble::connect_ble(id));
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes
        // on after a failure here.
        ASSERT_EQ(rec->events().back(), CONNECTED);
        ASSERT_TRUE(wait_value([&] { return dev->notification_receivers() > receivers; }));
        settle();
    }
    // The records of the connect itself, without the listener's view of the same link.
    std::vector<std::string> connect_lines() {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            // Records about the link that come from the listener can fall anywhere between those
            // of connect_ble. They are left out so that the rest can be compared as one fixed
            // sequence.
            if (l.find("DeviceConnected") == std::string::npos && l.find("DeviceDisconnected") == std::string::npos &&
                l != "DEBUG lib run_connection_state_callback: " + ID_TEXT + ", Disconnected") {
                out.push_back(l);
            }
        }
        return out;
    }
    // Warnings and errors together, in the order written, for tests that care only about what went
    // wrong.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.starts_with("ERROR") || l.starts_with("WARN")) out.push_back(l);
        }
        return out;
    }

    std::shared_ptr<fake::FakePeripheral> dev;
};

// --- connect_ble ---------------------------------------------------------------------------------

TEST_F(BleConnect, ConnectReportsItsStepsAndStates) {
    // Fixes the full order of a successful connect. Characteristics are listed in UUID order, RX
    // is subscribed before the battery is touched, and the device information is reported before
    // Connected. A callable that sees Connected can therefore rely on having received the
    // information already.
    connect();
    const std::string rx = "Characteristic { uuid: 0d740003-d26f-4dbb-95e8-a4f5c55c57a9, service_uuid: "
                           "0d740001-d26f-4dbb-95e8-a4f5c55c57a9, properties: 0x10, descriptors: [] }";
    // The properties are a bit mask: 0x0c is write (0x08) together with write without response
    // (0x04), and the 0x10 of the RX characteristic is notify.
    const std::string tx = "Characteristic { uuid: 0d740002-d26f-4dbb-95e8-a4f5c55c57a9, service_uuid: "
                           "0d740001-d26f-4dbb-95e8-a4f5c55c57a9, properties: 0x0c, descriptors: [] }";
    EXPECT_EQ(connect_lines(), (std::vector<std::string>{
                                   "INFO lib connect_ble, peripheral_id: " + ID_TEXT,
                                   "DEBUG lib run_connection_state_callback: " + ID_TEXT + ", Connecting",
                                   "DEBUG core Characteristic: 00002a19-0000-1000-8000-00805f9b34fb",
                                   "DEBUG core Characteristic: 0d740002-d26f-4dbb-95e8-a4f5c55c57a9",
                                   "DEBUG core Characteristic: 0d740003-d26f-4dbb-95e8-a4f5c55c57a9",
                                   "DEBUG core RX Characteristic: " + rx,
                                   "DEBUG core TX Characteristic: " + tx,
                                   "DEBUG core Subscribed to RX characteristic.",
                                   "INFO core Read battery level: 80",
                                   "INFO core Device info: BLEDeviceInfo { manufacturer: \"\", model: \"\", "
                                   "serial: \"\", hardware: \"\", firmware: \"\" }",
                                   "INFO lib Successfully connected to peripheral: \"" + ID_TEXT + "\"",
                                   "DEBUG lib run_connection_state_callback: " + ID_TEXT + ", Connected",
                               }));
    EXPECT_EQ(rec->events(), (std::vector<std::string>{
                                 CONNECTING,
                                 "info " + ID_TEXT + " BLEDeviceInfo { manufacturer: \"\", model: \"\", serial: \"\", "
                                 "hardware: \"\", firmware: \"\" }",
                                 CONNECTED,
                             }));
    const auto journal = dev->journal();
    // Only the first six backend calls are fixed. The notification stream is asked for before
    // either subscription, and the battery is subscribed before it is read.
    const std::vector<std::string> head(journal.begin(), journal.begin() + 6);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "connect", "discover_services", "notifications",
                        "subscribe 0d740003-d26f-4dbb-95e8-a4f5c55c57a9",
                        "subscribe 00002a19-0000-1000-8000-00805f9b34fb",
                        "read 00002a19-0000-1000-8000-00805f9b34fb",
                    }));
}

// Upper case, no hyphens, braces and the urn prefix all name the same device. The success record
// quotes the text as the caller gave it, while the other record and the events use the parsed id
// in lower case.
TEST_F(BleConnect, IdFormsReachTheSlotsInLowerCase) {
    const std::string forms[] = {
        "0D0C0B0A-0908-0706-0504-030201000F0E",
        "0d0c0b0a090807060504030201000f0e",
        "{0D0C0B0A-0908-0706-0504-030201000F0E}",
        "urn:uuid:0d0c0b0a-0908-0706-0504-030201000f0e",
    };
    for (const std::string& form : forms) {
        log.clear();
        connect(form);
        EXPECT_EQ(log.count("INFO lib Successfully connected to peripheral: \"" + form + "\""), 1u) << form;
        EXPECT_EQ(log.count("INFO lib connect_ble, peripheral_id: " + ID_TEXT), 1u) << form;
    }
    for (const auto& e : rec->events()) {
        EXPECT_NE(e.find(ID_TEXT), std::string::npos) << e;
    }
}

TEST_F(BleConnect, UnparsableIdsFailTheOperationOnly) {
    // Empty, one digit short, a NUL after a valid id, a NUL in place of a digit, a letter outside
    // the hex range, and the wrong brackets. The explicit lengths keep the NULs inside the
    // strings. The fourth literal is split after its \0 because the digit that follows would
    // otherwise become part of the octal escape.
    const std::string bad[] = {
        "",
        "0d0c0b0a-0908-0706-0504-030201000f0",
        std::string("0d0c0b0a-0908-0706-0504-030201000f0e\0", 37),
        std::string("0d0c0b0a-0908-0706-0504-0302\0" "1000f0e", 36),
        "0d0c0b0a-0908-0706-0504-030201000f0g",
        "(0d0c0b0a-0908-0706-0504-030201000f0e)",
    };
    for (const std::string& id : bad) {
        // The numbers pick connect, disconnect and write in turn. All three parse the id first, so
        // a bad one is returned as an error before a record, a state event or a backend call can
        // happen.
        for (auto op : {0, 1, 2}) {
            auto status = run(op == 0   ? ble::connect_ble(id)
                              : op == 1 ? ble::disconnect_ble(id)
                                        : ble::write_value(id, {1, 2, 3}, ble::WriteType::WithoutResponse));
            ASSERT_FALSE(status.ok()) << op;
            EXPECT_TRUE(status.error().text.ends_with(" does not parse as a UUID")) << status.error().text;
        }
    }
    EXPECT_EQ(lines(), std::vector<std::string>{});
    EXPECT_TRUE(rec->events().empty());
    EXPECT_TRUE(dev->journal().empty());
}

TEST_F(BleConnect, UnknownDevice) {
    const std::string other = "00000000-0000-0000-0000-0000000000aa";
    // A well-formed id that the adapter does not know is not an error of the operation itself. The
    // caller learns of it through the states, Connecting and then Disconnected, and through the
    // error record.
    run_ok(ble::connect_ble(other));
    EXPECT_EQ(rec->events(), (std::vector<std::string>{"state " + other + " 0", "state " + other + " 3"}));
    EXPECT_EQ(errors(), (std::vector<std::string>{"ERROR lib Failed to connect to peripheral: Peripheral not found."}));
}

// One step of the connect that fails. link_opened tells whether the backend had already connected
// by then, which decides between two and three state events and whether a disconnect must be in
// the journal.
struct ConnectFailure {
    const char* name;
    std::function<void(fake::PeripheralScript&)> script;
    std::vector<std::string> errors;
    bool link_opened;
};

// Every failure after the link opened closes it again before Disconnected is reported; the
// listener then reports the backend's own disconnection as well.
TEST_F(BleConnect, FailuresReportDisconnectedAndCloseWhatOpened) {
    // A second, larger RX candidate. It is added in the last case to show that after a failed
    // subscription the connect gives up instead of trying the next one.
    const Uuid rx2 = u("0d740004-d26f-4dbb-95e8-a4f5c55c57a9");
    // The two selection cases show what does not count as a match. A notifying characteristic is
    // refused when its service is not one of the device services, and a characteristic that allows
    // only write without response is not taken for writing.
    const ConnectFailure cases[] = {
        {"connect fails", [](auto& s) { s.connect_error = "le-connection-abort-by-local"; },
         {"ERROR lib Failed to connect to peripheral: le-connection-abort-by-local"}, false},
        {"discovery fails", [](auto& s) { s.discover_error = "Not connected"; },
         {"ERROR lib Failed to connect to peripheral: Not connected"}, true},
        {"notify outside the device services",
         [](auto& s) {
             s.gatt = {chr(RX_UUID, OTHER_SERVICE, ble::CHAR_PROP_NOTIFY),
                       chr(TX_UUID, ble::VRDL_SERVICE_UUID, ble::CHAR_PROP_WRITE)};
         },
         {"ERROR lib Failed to connect to peripheral: Notification characteristic not found"}, true},
        {"only write without response",
         [](auto& s) {
             s.gatt = {chr(RX_UUID, ble::VRDL_SERVICE_UUID, ble::CHAR_PROP_NOTIFY),
                       chr(TX_UUID, ble::VRDL_SERVICE_UUID, ble::CHAR_PROP_WRITE_WITHOUT_RESPONSE)};
         },
         {"ERROR lib Failed to connect to peripheral: Write characteristic not found"}, true},
        {"rx subscription fails",
         [rx2](auto& s) {
             s.gatt.insert(chr(rx2, ble::PELLIX_SERVICE_UUID, ble::CHAR_PROP_NOTIFY));
             s.subscribe_errors[RX_UUID] = "Notify not permitted";
         },
         {"ERROR core Failed to subscribe to RX characteristic: Notify not permitted",
          "ERROR lib Failed to connect to peripheral: Notify not permitted"},
         true},
    };
    for (const ConnectFailure& c : cases) {
        auto d = adapter->add_peripheral(ID);  // a fresh device for each case
        d->script([&](fake::PeripheralScript& s) {
            s.gatt = standard_gatt();
            c.script(s);
        });
        // A new recorder for each case starts with an empty list, so the whole sequence of states
        // can be compared.
        auto r = std::make_shared<SlotRecorder>();
        install_recorder(r, CONNECTION);
        log.clear();
        run_ok(ble::connect_ble(ID_TEXT));
        if (c.link_opened) {
            // The third event comes from the listener, after the backend has reported the closed
            // link. It arrives on its own time, so it has to be waited for.
            ASSERT_TRUE(r->wait_size(3)) << c.name;
            EXPECT_EQ(r->events(), (std::vector<std::string>{CONNECTING, DISCONNECTED, DISCONNECTED})) << c.name;
            EXPECT_EQ(d->journal().back(), "disconnect") << c.name;
        } else {
            EXPECT_EQ(r->events(), (std::vector<std::string>{CONNECTING, DISCONNECTED})) << c.name;
            // The link never came up, so there is nothing to close and the journal must not
            // contain a disconnect.
            EXPECT_EQ(d->journal(), std::vector<std::string>{"connect"}) << c.name;
        }
        EXPECT_FALSE(d->connected()) << c.name;
        EXPECT_EQ(errors(), c.errors) << c.name;
        EXPECT_EQ(d->notification_receivers(), 0u) << c.name << ": no notification task";
        for (const auto& j : d->journal()) {
            EXPECT_NE(j, "subscribe " + rx2.to_string()) << c.name << ": only the first RX is tried";
        }
    }
}

// A link that was up before the call belongs to an earlier connect: a later failure leaves it.
TEST_F(BleConnect, FailedConnectOfAConnectedDeviceKeepsItsLink) {
    connect();
    // The first connect has succeeded, and now the second fails at its RX subscription. That
    // failure is reported as Disconnected to the callable, although the link of the first connect
    // stays up.
    dev->script([](auto& s) { s.subscribe_errors[RX_UUID] = "Notify not permitted"; });
    auto r = std::make_shared<SlotRecorder>();
    install_recorder(r, CONNECTION);
    run_ok(ble::connect_ble(ID_TEXT));
    // Gives the listener time to report a disconnection, should one have happened. Without the
    // wait its absence would prove nothing.
    settle();
    EXPECT_EQ(r->events(), (std::vector<std::string>{CONNECTING, DISCONNECTED})) << "no Disconnected from the listener";
    EXPECT_TRUE(dev->connected());
    for (const auto& j : dev->journal()) {
        EXPECT_NE(j, "disconnect");
    }
}

TEST_F(BleConnect, FailedDisconnectAfterAFailedConnectWarns) {
    // Discovery fails and so does the clean-up after it. The failed clean-up is only a warning and
    // is written first; the error that follows still names the discovery failure as the cause.
    dev->script([](auto& s) {
        s.discover_error = "Not connected";
        s.disconnect_error = "org.bluez.Error.Failed";
    });
    run_ok(ble::connect_ble(ID_TEXT));
    EXPECT_EQ(errors(), (std::vector<std::string>{"WARN lib Failed to disconnect after a failed connect: org.bluez.Error.Failed",
                                                  "ERROR lib Failed to connect to peripheral: Not connected"}));
    // There are only two states here: the refused disconnect leaves the link up, so the backend
    // has no disconnection for the listener to pass on.
    EXPECT_EQ(rec->events(), (std::vector<std::string>{CONNECTING, DISCONNECTED}));
}

// Among the characteristics that qualify, the first in the set's order is taken, and that order
// goes by UUID and not by insertion. In the first case c is listed before b, yet b is chosen
// because 4de50003 sorts before 4de5a20c. In the third, b sorts first again but belongs to a
// foreign service, so c is taken; its mask 0x1A contains the notify bit 0x10.
TEST_F(BleConnect, CharacteristicSelectionFollowsTheSetOrder) {
    const Uuid a = u("0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
    const Uuid b = u("4de50003-a20c-ae01-bf63-0242ac130002");
    const Uuid c = u("4de5a20c-0003-ae0b-bf63-0242ac130002");
    const Uuid s1 = u("4de5a20c-0001-ae0b-bf63-0242ac130002");
    struct Case {
        const char* name;
        ble::CharacteristicSet gatt;
        Uuid subscribed;
    };
    const Case cases[] = {
        {"smaller uuid first", {chr(c, s1, 0x10), chr(b, ble::PELLIX_SERVICE_UUID, 0x10), chr(TX_UUID, s1, 0x08)}, b},
        {"write bit not needed for rx", {chr(a, ble::PELLIX_SERVICE_UUID, 0x10), chr(TX_UUID, s1, 0x08)}, a},
        {"notify among other bits", {chr(c, s1, 0x1A), chr(b, OTHER_SERVICE, 0x10)}, c},
    };
    for (const Case& cs : cases) {
        auto d = adapter->add_peripheral(ID);
        d->script([&](auto& s) { s.gatt = cs.gatt; });
        run_ok(ble::connect_ble(ID_TEXT));
        ASSERT_GE(d->journal().size(), 4u) << cs.name;
        // Entries 0 to 2 are connect, discover_services and notifications, so entry 3 is the first
        // subscription, the one to RX.
        EXPECT_EQ(d->journal()[3], "subscribe " + cs.subscribed.to_string()) << cs.name;
    }
}

// Nothing about the battery can fail a connect. An absent characteristic, an empty value, a failed
// read and a failed subscription each end in Connected, and they differ only in their records. An
// empty value leaves none, and a failed subscription does not keep the level from being read.
TEST_F(BleConnect, BatteryCharacteristicOutcomes) {
    struct Case {
        const char* name;
        std::function<void(fake::PeripheralScript&)> script;
        std::vector<std::string> records;  // besides the connect's own
    };
    const Case cases[] = {
        {"missing", [](auto& s) { s.gatt.erase(chr(ble::BATTERY_LEVEL_UUID, BATTERY_SERVICE, 0x12)); },
         {"INFO core Battery characteristic not found."}},
        {"empty read", [](auto& s) { s.values[ble::BATTERY_LEVEL_UUID] = {}; }, {}},
        {"read fails", [](auto& s) { s.values.erase(ble::BATTERY_LEVEL_UUID); },
         {"ERROR core Failed to read battery level: Read not permitted"}},
        {"subscription fails",
         [](auto& s) { s.subscribe_errors[ble::BATTERY_LEVEL_UUID] = "Notify not supported"; },
         {"ERROR core Failed to subscribe to battery characteristic: Notify not supported",
          "INFO core Read battery level: 80"}},
    };
    for (const Case& c : cases) {
        auto d = adapter->add_peripheral(ID);
        d->script([&](auto& s) {
            s.gatt = standard_gatt();
            s.values[ble::BATTERY_LEVEL_UUID] = {80};
            c.script(s);
        });
        log.clear();
        run_ok(ble::connect_ble(ID_TEXT));
        EXPECT_EQ(rec->events().back(), CONNECTED) << c.name;
        std::vector<std::string> battery;
        for (const auto& l : lines()) {
            // Searching without the first letter matches both "Battery" and "battery".
            if (l.find("attery") != std::string::npos) battery.push_back(l);
        }
        EXPECT_EQ(battery, c.records) << c.name;
    }
}

// The five values are read in the order of the record's fields. Bytes that are not valid UTF-8 are
// replaced and do not make the text fail, and a value that cannot be read or does not exist
// becomes an empty string.
TEST_F(BleConnect, DeviceInformationIsReadInOrderAsText) {
    const auto& dis = ble::DEVICE_INFO_UUIDS;
    dev->script([&](auto& s) {
        for (const auto& uuid : dis) {
            s.gatt.insert(chr(uuid, DIS_SERVICE, 0x02));
        }
        // There are three replacements to expect. 0xC3 lacks its second byte, so it is replaced
        // and 0x28 stays as "("; 0xFF is never valid; and the final 0xE2, 0x82 is a single
        // sequence cut short, which gives one replacement and not two.
        s.values[dis[0]] = {'Z', 0xC3, 0x28, 'x', 0xFF, 0xE2, 0x82};  // invalid sequences
        s.values[dis[1]] = {'M', '1', 0x00};                          // a NUL is kept
        s.values[dis[2]] = {0xE2, 0x82, 0xAC};                          // valid: the euro sign
        // dis[3] fails to read; dis[4] is missing from the GATT table below.
        s.gatt.erase(chr(dis[4], DIS_SERVICE, 0x02));
    });
    connect();
    const std::string expected = "BLEDeviceInfo { manufacturer: \"Z\xEF\xBF\xBD(x\xEF\xBF\xBD\xEF\xBF\xBD\", model: \"M1\\0\", "
                                 "serial: \"\xE2\x82\xAC\", hardware: \"\", firmware: \"\" }";
    EXPECT_EQ(log.count("INFO core Device info: " + expected), 1u);
    EXPECT_EQ(rec->events(), (std::vector<std::string>{CONNECTING, "info " + ID_TEXT + " " + expected, CONNECTED}));
    std::vector<std::string> reads;
    for (const auto& j : dev->journal()) {
        // The prefix leaves out the battery read of 00002a19, and the eight characters after "read
        // " are enough to tell the values apart.
        if (j.starts_with("read 00002a2")) reads.push_back(j.substr(5, 8));
    }
    // The fourth value is asked for although its read fails. The fifth has no characteristic, so
    // no read is attempted for it.
    EXPECT_EQ(reads, (std::vector<std::string>{"00002a29", "00002a24", "00002a25", "00002a27"}));
}

// --- Notifications -------------------------------------------------------------------------------

TEST_F(BleConnect, NotificationsReachTheirSlots) {
    // Values are routed by characteristic. The three RX ids go to the data slot, where an empty
    // value counts too; the battery id goes to the battery slot, where an empty value is dropped.
    // A value from another characteristic, here TX, is only logged.
    connect();
    const Bytes frame = {0x5A, 0xA5, 0x00, 0xFF, 0x10};
    dev->notify(RX_UUID, frame);
    dev->notify(u("4de50003-a20c-ae01-bf63-0242ac130002"), {1});
    dev->notify(u("4de5a20c-0003-ae0b-bf63-0242ac130002"), {});
    // As with the read, the first byte is the level: 0x64 is 100 and the second byte is ignored.
    dev->notify(ble::BATTERY_LEVEL_UUID, {0x64, 0x01});
    dev->notify(ble::BATTERY_LEVEL_UUID, {});
    dev->notify(TX_UUID, {9, 9});
    // This last value serves as a marker. Once it has arrived, the ones before it have been
    // handled, so those that must be missing are known to be missing.
    dev->notify(RX_UUID, {7});
    ASSERT_TRUE(rec->wait_for("data " + ID_TEXT + " [07]"));
    const auto events = rec->events();
    // Skips the three events of the connect itself: Connecting, the device information and
    // Connected.
    const std::vector<std::string> after_connect(events.begin() + 3, events.end());
    EXPECT_EQ(after_connect, (std::vector<std::string>{
                                 "data " + ID_TEXT + " [5a, a5, 00, ff, 10]",
                                 "data " + ID_TEXT + " [01]",
                                 "data " + ID_TEXT + " []",
                                 "battery " + ID_TEXT + " 100",
                                 "data " + ID_TEXT + " [07]",
                             }));
    EXPECT_EQ(log.count("DEBUG core Cap, battery level: 100"), 1u);
    // The log prints the bytes in decimal while the recorder prints them in hex, so 5a, a5, 00,
    // ff, 10 appears here as 90, 165, 0, 255, 16.
    EXPECT_EQ(log.count("TRACE core Cap, Received data: [90, 165, 0, 255, 16]"), 1u);
    EXPECT_EQ(log.count("TRACE core Received uuid: 0d740002-d26f-4dbb-95e8-a4f5c55c57a9, value: [9, 9]"), 1u);
}

TEST_F(BleConnect, ConnectingTwiceDeliversEveryNotificationTwice) {
    connect();
    connect();
    // Each connect starts a notification task of its own, and the second does not replace the
    // first. Both read the same stream, so one notification reaches the slots twice.
    EXPECT_EQ(dev->notification_receivers(), 2u);
    dev->notify(RX_UUID, {1});
    ASSERT_TRUE(rec->wait_for("data " + ID_TEXT + " [01]", 2));
    dev->notify(ble::BATTERY_LEVEL_UUID, {5});
    ASSERT_TRUE(rec->wait_for("battery " + ID_TEXT + " 5", 2));
}

TEST_F(BleConnect, NotificationTaskFailures) {
    // The connect does not depend on the notification task: when the stream cannot be had, the
    // state is still Connected and the failure appears only as an error record.
    dev->script([](auto& s) { s.notifications_error = "No notify"; });
    run_ok(ble::connect_ble(ID_TEXT));
    EXPECT_EQ(rec->events().back(), CONNECTED);
    EXPECT_TRUE(log.wait_for("ERROR core Failed to process notifications data: No notify", 2));

    // For this device the stream is available but its properties are not, which also ends the
    // task. No receiver may be left behind afterwards.
    auto other = adapter->add_peripheral(pid("00000000-0000-0000-0000-0000000000bb"));
    other->script([](auto& s) {
        s.gatt = standard_gatt();
        s.properties_error = "Properties gone";
    });
    run_ok(ble::connect_ble("00000000-0000-0000-0000-0000000000bb"));
    EXPECT_TRUE(log.wait_for("ERROR core Failed to process notifications data: Properties gone"));
    ASSERT_TRUE(wait_value([&] { return other->notification_receivers() == 0; }));
}

TEST_F(BleConnect, DeviceWithoutANameUsesTheDefault) {
    // Having no properties is different from failing to read them: the task goes on and uses N/A
    // as the name.
    dev->script([](auto& s) { s.properties.reset(); });
    connect();
    dev->notify(ble::BATTERY_LEVEL_UUID, {42});
    EXPECT_TRUE(log.wait_for("DEBUG core N/A, battery level: 42"));
}

// --- disconnect_ble ------------------------------------------------------------------------------

TEST_F(BleConnect, DisconnectReportsDisconnectingAndTheListenerDisconnected) {
    // The two states have different sources. disconnect_ble reports Disconnecting itself, while
    // Disconnected comes from the listener once the backend has announced that the link is gone.
    connect();
    log.clear();
    run_ok(ble::disconnect_ble(ID_TEXT));
    ASSERT_TRUE(rec->wait_for(DISCONNECTED));
    EXPECT_TRUE(log.wait_for("INFO core DeviceDisconnected: " + ID_TEXT));
    EXPECT_EQ(log.count("INFO lib Successfully disconnected from peripheral: " + ID_TEXT), 1u);
    const auto events = rec->events();
    // Only the last two events belong to the disconnect; those before them come from the connect.
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
              (std::vector<std::string>{DISCONNECTING, DISCONNECTED}));

    struct Case {
        const char* name;
        std::string id;
        std::string error;
    };
    // When the backend refuses, or does not know the device, the operation still reports
    // Disconnecting. No disconnection happens, so Disconnecting stays the last state and only the
    // error record tells of the failure.
    dev->script([](auto& s) { s.disconnect_error = "org.bluez.Error.NotConnected"; });
    const Case cases[] = {
        {"unknown", "00000000-0000-0000-0000-0000000000cc", "Peripheral not found."},
        {"refused", ID_TEXT, "org.bluez.Error.NotConnected"},
    };
    for (const Case& c : cases) {
        log.clear();
        run_ok(ble::disconnect_ble(c.id));
        EXPECT_EQ(errors(), std::vector<std::string>{"ERROR lib Failed to disconnect from peripheral: " + c.error}) << c.name;
        EXPECT_EQ(rec->events().back(), "state " + c.id + " 2") << c.name;
    }
}

TEST_F(BleConnect, ExportedDisconnectDoesNothingUntilDriven) {
    connect();
    log.clear();
    const std::string upper = "0D0C0B0A-0908-0706-0504-030201000F0E";
    // The caller supplies the memory, and the exported function builds the operation's state in
    // it. The buffer therefore needs both the size and the alignment of that type.
    alignas(ble::DisconnectBleState) unsigned char storage[sizeof(ble::DisconnectBleState)];
    ::disconnect_ble(storage, upper.data(), upper.size());
    // The array and the object built inside it have different types, so std::launder is needed to
    // get a usable pointer to the object.
    auto* state = std::launder(reinterpret_cast<ble::DisconnectBleState*>(storage));
    // Leaves time for any work started too early to show up in the log, the link or the events.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lines(), std::vector<std::string>{});
    EXPECT_TRUE(dev->connected());
    EXPECT_EQ(rec->events().back(), CONNECTED);
    run_ok(std::move(*state));
    // Moving from the state does not end its life. The object sits in a plain byte array, so
    // nothing else would run its destructor.
    std::destroy_at(state);
    EXPECT_TRUE(rec->wait_for(DISCONNECTING));
    EXPECT_EQ(log.count("INFO lib Successfully disconnected from peripheral: " + ID_TEXT), 1u);
    EXPECT_FALSE(dev->connected());
}

// --- write_value ---------------------------------------------------------------------------------

TEST_F(BleConnect, WritesGoInPiecesOfTwenty) {
    connect();
    struct Case {
        std::size_t len;
        std::vector<std::size_t> pieces;
    };
    // The pieces are filled up in order and the last takes the rest: 45 bytes go out as 20, 20 and
    // 5, and 40 as two full pieces with no empty one after them. Empty data succeeds without a
    // backend write.
    const Case cases[] = {{45, {20, 20, 5}}, {40, {20, 20}}, {20, {20}}, {1, {1}}, {0, {}}};
    for (const Case& c : cases) {
        for (auto type : {ble::WriteType::WithResponse, ble::WriteType::WithoutResponse}) {
            // The device keeps its writes over all rounds, so each round looks only at those added
            // after this point.
            const std::size_t before = dev->writes().size();
            Bytes data(c.len);
            // Each byte holds its own position, so pieces that were swapped, repeated or lost
            // would change the joined data.
            for (std::size_t i = 0; i < c.len; ++i) data[i] = static_cast<std::uint8_t>(i);
            log.clear();
            run_ok(ble::write_value(ID_TEXT, data, type));
            const auto writes = dev->writes();
            ASSERT_EQ(writes.size() - before, c.pieces.size()) << c.len;
            Bytes joined;
            for (std::size_t i = 0; i < c.pieces.size(); ++i) {
                const auto& w = writes[before + i];
                EXPECT_EQ(w.data.size(), c.pieces[i]) << c.len;
                EXPECT_EQ(w.characteristic, TX_UUID);
                EXPECT_EQ(w.type, type);
                joined.insert(joined.end(), w.data.begin(), w.data.end());
            }
            EXPECT_EQ(joined, data) << c.len;
            EXPECT_EQ(errors(), std::vector<std::string>{}) << c.len;
        }
    }
}

TEST_F(BleConnect, WriteRecordsTheBytes) {
    connect();
    log.clear();
    run_ok(ble::write_value(ID_TEXT, {0x0A, 0xFF}, ble::WriteType::WithoutResponse));
    // The same two bytes appear in hex in the record of the outer operation and in decimal in the
    // record of the inner one: 0a, ff and 10, 255.
    EXPECT_EQ(log.lines(true), (std::vector<std::string>{
                                   "TRACE lib write_value, peripheral_id: " + ID_TEXT + ", data: [0a, ff]",
                                   "TRACE lib Writing value to peripheral...",
                                   "TRACE core Writing value to peripheral: " + ID_TEXT + ", data: [10, 255]",
                               }));
}

// Write failures are reported through records and not through the status. A failure in the core
// gives one record there and a second one from lib, while an unknown device never gets as far as
// the core and gives just one.
TEST_F(BleConnect, WriteFailures) {
    const std::string tx_missing = "TX characteristic not found for peripheral: " + ID_TEXT;
    struct Case {
        const char* name;
        std::function<void(fake::PeripheralScript&)> script;
        std::string id;
        std::size_t written;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"second piece fails", [](auto& s) { s.failing_write = 1; s.write_error = "Not connected"; }, ID_TEXT, 1,
         {"WARN core Failed to write value to peripheral: " + ID_TEXT + ", error: Not connected",
          "ERROR lib Write value process failed: Not connected"}},
        {"only write without response",
         [](auto& s) { s.gatt = {chr(TX_UUID, ble::VRDL_SERVICE_UUID, ble::CHAR_PROP_WRITE_WITHOUT_RESPONSE)}; }, ID_TEXT, 0,
         {"ERROR core " + tx_missing, "ERROR lib Write value process failed: " + tx_missing}},
        {"write outside the device services", [](auto& s) { s.gatt = {chr(TX_UUID, OTHER_SERVICE, ble::CHAR_PROP_WRITE)}; },
         ID_TEXT, 0, {"ERROR core " + tx_missing, "ERROR lib Write value process failed: " + tx_missing}},
        {"unknown device", [](auto&) {}, "00000000-0000-0000-0000-0000000000dd", 0,
         {"ERROR lib Write value process failed: Peripheral not found."}},
    };
    for (const Case& c : cases) {
        auto d = adapter->add_peripheral(ID);
        d->script([&](auto& s) {
            s.gatt = standard_gatt();
            c.script(s);
        });
        // Discovery alone is enough for a write to find its characteristic, so these cases can do
        // without connect_ble and its records.
        ASSERT_TRUE(run(d->discover_services()).ok());
        // The backend's failure index runs on across both rounds. In the first, attempt 0 succeeds
        // and attempt 1 fails; the second makes attempts 2 and 3, so the index is moved from 1 to
        // 3 in between.
        for (auto type : {ble::WriteType::WithResponse, ble::WriteType::WithoutResponse}) {
            const std::size_t before = d->writes().size();
            log.clear();
            // 45 bytes make three pieces. When the second fails, the third is not sent, which is
            // why just one write is counted in that case.
            run_ok(ble::write_value(c.id, Bytes(45, 7), type));
            EXPECT_EQ(d->writes().size() - before, c.written) << c.name;
            EXPECT_EQ(errors(), c.errors) << c.name;
            // Attempts are counted over the device's life: the next round fails at its second piece too.
            d->script([](auto& s) { if (s.failing_write) s.failing_write = *s.failing_write + 2; });
        }
    }
}

TEST_F(BleConnect, NeverConnectedDeviceHasNoTxCharacteristic) {
    // Without connect or discovery the device is known but its characteristics are not, so the
    // write ends at the search for TX and sends nothing.
    run_ok(ble::write_value(ID_TEXT, {1}, ble::WriteType::WithoutResponse));
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "ERROR core TX characteristic not found for peripheral: " + ID_TEXT,
                            "ERROR lib Write value process failed: TX characteristic not found for peripheral: " + ID_TEXT}));
    EXPECT_TRUE(dev->writes().empty());
}

TEST_F(BleConnect, RequestFramesAreWrittenWhole) {
    connect();
    auto request = ze_zidev_ivo::proto::eeg_cap::encode_leadoff_check(1, 2, 3);
    ASSERT_TRUE(request.ok());
    const Bytes frame = request.value().frame;
    // The request operation's own task: it awaits the write inline.
    auto written = run([](Bytes f) -> asio::awaitable<ble::Status> {
        // The coroutine gets its own copy of the frame and moves it on into the write. The outer
        // one stays intact for the comparison below.
        co_return co_await ble::write_value(ID_TEXT, std::move(f), ble::WriteType::WithoutResponse);
    }(frame));
    EXPECT_TRUE(written.ok());
    Bytes joined;
    for (const auto& w : dev->writes()) {
        EXPECT_LE(w.data.size(), ble::BLE_WRITE_CHUNK_LEN);
        joined.insert(joined.end(), w.data.begin(), w.data.end());
    }
    EXPECT_EQ(joined, frame);
    // Rounds the division up, so that a partial last piece counts: 45 bytes would give 64 / 20 =
    // 3, and 40 bytes 59 / 20 = 2.
    EXPECT_EQ(dev->writes().size(), (frame.size() + 19) / 20);
}

}  // namespace
