/*
 * Pins the wire form of the BLE request builders by encoding what they return and comparing it
 * with literal bytes. The builders take no message id, so a helper sets it just before encoding. A
 * second test looks at the structs before encoding, to show which members a builder fills and
 * which it leaves absent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/schema/codec.hpp"
#include "proto/eeg_cap/ble_requests.hpp"

namespace pe = ze_zidev_ivo::proto::eeg_cap;
namespace zp = ze_zidev_ivo::proto;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Takes the message by value, so setting the id leaves the request in the case table unchanged.
Bytes payload(ecp::AppBle m, std::uint32_t msg_id) {
    m.msg_id = msg_id;
    return zp::encode_to_vec(m);
}

}  // namespace

TEST(BleRequests, PayloadsAreTheDocumentedBytes) {
    struct Case {
        const char* what;
        ecp::AppBle request;
        std::uint32_t msg_id;
        Bytes bytes;
    };
    // The second byte of each row repeats its msg_id, for example 9 gives 0x09. Empty strings
    // leave no bytes: in the last row the value 0x02 is followed directly by the field that holds
    // "pw".
    const Case cases[] = {
        {"device info", pe::ble_device_info_request(), 5, {0x08, 0x05, 0x32, 0x02, 0x08, 0x01}},
        {"wifi config", pe::wifi_config_request(), 5, {0x08, 0x05, 0x3A, 0x02, 0x08, 0x01}},
        {"wifi status", pe::wifi_status_request(), 5, {0x08, 0x05, 0x42, 0x02, 0x08, 0x01}},
        {"set device info", pe::set_ble_device_info_request("M1", "S2"), 9,
         {0x08, 0x09, 0x1A, 0x08, 0x0A, 0x02, 0x4D, 0x31, 0x12, 0x02, 0x53, 0x32}},
        {"set wifi, open", pe::set_wifi_config_request(true, 1, "ab", ""), 7,
         {0x08, 0x07, 0x22, 0x0C, 0x0A, 0x02, 0x08, 0x01, 0x12, 0x06, 0x08, 0x01, 0x12, 0x02, 0x61, 0x62}},
        // Disabled and empty: band_40mhz and wpa_config are still there, both empty.
        {"set wifi, off", pe::set_wifi_config_request(false, 0, "", ""), 7,
         {0x08, 0x07, 0x22, 0x04, 0x0A, 0x00, 0x12, 0x00}},
        {"set wifi, password", pe::set_wifi_config_request(false, 2, "", "pw"), 1,
         {0x08, 0x01, 0x22, 0x0A, 0x0A, 0x00, 0x12, 0x06, 0x08, 0x02, 0x1A, 0x02, 0x70, 0x77}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payload(c.request, c.msg_id), c.bytes) << c.what;
    }
}

TEST(BleRequests, OnlyTheNamedFieldsArePresent) {
    const ecp::AppBle info = pe::set_ble_device_info_request("m", "s");
    // Must stop the test on failure, because the next line dereferences this optional.
    ASSERT_TRUE(info.device_info);
    // The builder has no parameter for mac, so the field stays empty.
    EXPECT_TRUE(info.device_info->mac.empty());
    EXPECT_FALSE(info.wifi_config || info.ota_cfg || info.device_info_req || info.wifi_config_req ||
                 info.wifi_status_req);
    const ecp::AppBle wifi = pe::set_wifi_config_request(true, 2, "net", "secret");
    EXPECT_FALSE(wifi.device_info || wifi.ota_cfg || wifi.device_info_req);
    EXPECT_EQ(wifi.wifi_config->wpa_config->password, "secret");
    // The id stays 0 until the caller sets it, as payload does.
    EXPECT_EQ(wifi.msg_id, 0u);
}
