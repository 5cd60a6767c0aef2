// The requests to the cap's Bluetooth module over the fake backend: the id taken when the
// operation starts, the frame written whole without response, the error of a bad id.
#include "ble/lib.hpp"
#include "ble_harness.hpp"
#include "eeg_cap/ble_link.hpp"
#include "proto/schema/codec.hpp"
#include "proto/eeg_cap/ble_requests.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"

namespace {

using namespace ble_test;
namespace zp = ze_zidev_ivo::proto;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;

const std::string ID_TEXT = "0d0c0b0a-0908-0706-0504-030201000f0e";

// Gives each test one connected fake peripheral with the standard GATT table.
class BleRequests : public BleFixture {
protected:
    void SetUp() override {
        BleFixture::SetUp();
        dev = adapter->add_peripheral(pid(ID_TEXT));
        // Scripted before connecting, so the connection already meets this table.
        dev->script([](fake::PeripheralScript& s) { s.gatt = standard_gatt(); });
        run_ok(ble::connect_ble(ID_TEXT));
    }
    void TearDown() override {
        // Drops the fixture's own reference before the base class tears down.
        dev.reset();
        BleFixture::TearDown();
    }
    std::shared_ptr<fake::FakePeripheral> dev;
};

TEST_F(BleRequests, IdAtStartWholeFrameWithoutResponse) {
    auto op = ze_zidev_ivo::eeg_cap::send_app_ble_request(ID_TEXT, zp::eeg_cap::set_wifi_config_request(true, 1, "home", "pw"));
    // Nothing is taken before the operation runs.
    const std::uint32_t next = zp::MSG_ID_COUNTER.load();
    auto sent = run(std::move(op));
    ASSERT_TRUE(sent.ok()) << sent.error().text;
    EXPECT_EQ(sent.value(), next);

    // The frame may be split over several writes, so the chunks are joined in order before
    // parsing.
    Bytes written;
    for (const auto& w : dev->writes()) {
        EXPECT_EQ(w.type, ble::WriteType::WithoutResponse);
        EXPECT_LE(w.data.size(), ble::BLE_WRITE_CHUNK_LEN);
        written.insert(written.end(), w.data.begin(), w.data.end());
    }
    zp::MessageParser parser("d", zp::MsgType::Zorven);
    // Subscribed before the bytes go in, so the parsed message can be received right afterwards.
    auto rx = parser.subscribe();
    parser.receive_data(written);
    auto item = rx.try_recv();
    ASSERT_TRUE(item.ok());
    ecp::AppBle want = zp::eeg_cap::set_wifi_config_request(true, 1, "home", "pw");
    // The comparison includes the id, which the request passed in did not have from this test.
    want.msg_id = next;
    EXPECT_EQ(std::get<ecp::AppBle>(item.value()->message.message), want);
}

TEST_F(BleRequests, ABadIdFailsAndUsesUpItsId) {
    const std::uint32_t next = zp::MSG_ID_COUNTER.load();
    auto bad = run(ze_zidev_ivo::eeg_cap::send_app_ble_request("cap-7", zp::eeg_cap::wifi_status_request()));
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(dev->writes().empty());
    auto good = run(ze_zidev_ivo::eeg_cap::send_app_ble_request(ID_TEXT, zp::eeg_cap::wifi_status_request()));
    ASSERT_TRUE(good.ok());
    // With a counter at 7, the failed call uses 7 and this one returns 8.
    EXPECT_EQ(good.value(), next + 1);
}

TEST_F(BleRequests, AFailedWriteStillResolvesToTheId) {
    dev->script([](fake::PeripheralScript& s) { s.failing_write = 0; });
    const std::uint32_t next = zp::MSG_ID_COUNTER.load();
    auto sent = run(ze_zidev_ivo::eeg_cap::send_app_ble_request(ID_TEXT, zp::eeg_cap::ble_device_info_request()));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent.value(), next);
    // The log is where the failure shows: the result is still ok, so it does not prove delivery.
    EXPECT_EQ(log.count("ERROR lib Write value process failed: Write failed"), 1u);
}

}  // namespace
