// Log text form of the schema messages and of decode failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "proto/schema/float_text.hpp"
#include "proto/schema/log_text.hpp"

namespace zp = ze_zidev_ivo::proto;
using namespace ze_zidev_ivo::eeg_cap_proto;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The payload is taken by value and moved into the message, so a call can pass a braced byte list.
EegSample sample(std::uint32_t timestamp, zp::Bytes data) { return EegSample{timestamp, std::move(data)}; }

}  // namespace

// Whole texts are compared, so field order and spacing count as much as the values. An absent
// submessage prints None and a present one Some(...), even when it holds only defaults: band_40mhz
// set to 0 gives Some(UInt32Value { value: 0 }). Enumeration codes print as bare names, and a code
// without a name prints as its number, as mode 7 and err -1 show.
TEST(SchemaLogText, Messages) {
    struct Case {
        std::string got;
        std::string expected;
    };
    const Case cases[] = {
        {zp::log_text(AppMain{.msg_id = 1, .eeg = EegAcqRequest{.enable = BoolValue{true}, .mode = 1}}),
         "AppMain { msg_id: 1, eeg: Some(EegAcqRequest { config: None, lead_off: None, config_req: "
         "None, lead_off_req: None, enable: Some(BoolValue { value: true }), mode: Normal, mode_req: "
         "None }), imu: None, ota_cfg: None, device_info_req: None }"},
        {zp::log_text(MainApp{}),
         "MainApp { msg_id: 0, err: ConfigErrSuccess, eeg: None, imu: None, ota_resp: None, "
         "device_info: None }"},
        {zp::log_text(MainApp{.msg_id = 5}),
         "MainApp { msg_id: 5, err: ConfigErrSuccess, eeg: None, imu: None, ota_resp: None, "
         "device_info: None }"},
        {zp::log_text(EegAcqResponse{}),
         "EegAcqResponse { config: None, data: None, lead_off: None, mode: None }"},
        {zp::log_text(EegAcqResponse{.mode = 2}),
         "EegAcqResponse { config: None, data: None, lead_off: None, mode: LeadOff }"},
        {zp::log_text(EegAcqResponse{.mode = 7}),
         "EegAcqResponse { config: None, data: None, lead_off: None, mode: 7 }"},
        {zp::log_text(MainApp{.err = -1}),
         "MainApp { msg_id: 0, err: -1, eeg: None, imu: None, ota_resp: None, device_info: None }"},
        {zp::log_text(sample(7, {1, 2, 3})), "EegSample { timestamp: 7, data: [1, 2, 3] }"},
        {zp::log_text(EegSample{}), "EegSample { timestamp: 0, data: [] }"},
        {zp::log_text(ImuValue{.type = 1}),
         "ImuValue { cord_x: 0.0, cord_y: 0.0, cord_z: 0.0, r#type: RawData }"},
        {zp::log_text(WiFiConfig{.band_40mhz = UInt32Value{0}}),
         "WiFiConfig { band_40mhz: Some(UInt32Value { value: 0 }), wpa_config: None }"},
        {zp::log_text(WpaConfig{2, "home", "hunter2"}),
         "WpaConfig { security: SecurityWpa2MixedPsk, ssid: \"home\" }"},
        {zp::log_text(WiFiConfig{.wpa_config = WpaConfig{}}),
         "WiFiConfig { band_40mhz: None, wpa_config: Some(WpaConfig { security: SecurityNone, ssid: \"\" }) }"},
        {zp::log_text(DeviceInfo{.model = "Z1", .sn = "a\"b", .mac = {0, 255}}),
         "DeviceInfo { model: \"Z1\", sn: \"a\\\"b\", mac: [0, 255], hw_version: \"\", fw_version: \"\" }"},
        {zp::log_text(DeviceInfoConfig{.model = std::string("\t\\\r\n\0\x01\x7f", 7)}),
         R"(DeviceInfoConfig { model: "\t\\\r\n\0\u{1}\u{7f}", sn: "", mac: [] })"},
        {zp::log_text(Xyz{1.0f, 0.0f, -2.5f}), "Xyz { x: 1.0, y: 0.0, z: -2.5 }"},
        {zp::log_text(OtaData{.offset = 3, .finished = true}),
         "OtaData { offset: 3, data: [], finished: true }"},
        {zp::log_text(ImuConfig{.freq = 2, .correction = ImuCalibrationConfig{.acc = Xyz{}}}),
         "ImuConfig { freq: ImuSr100hz, acc_type: ImuTypeNone, gyro_type: ImuTypeNone, mag_type: "
         "ImuTypeNone, correction: Some(ImuCalibrationConfig { acc: Some(Xyz { x: 0.0, y: 0.0, z: 0.0 }), "
         "gyro: None, mag_hard_iron: None, mag_soft_iron_a: None, mag_soft_iron_b: None, "
         "mag_soft_iron_c: None }), acc_coefficient: 0.0, gyro_coefficient: 0.0, mag_coefficient: 0.0 }"},
        {zp::log_text(BleApp{.wifi_status = 3, .ota_resp = OtaConfigResp{5, 1}}),
         "BleApp { msg_id: 0, error: ConfigErrSuccess, device_info: None, wifi_config: None, "
         "wifi_status: ConnSuccess, ota_resp: Some(OtaConfigResp { state: Abort, offset: 1 }) }"},
        {zp::log_text(EegLeadOffConfig{1, 2, 3, 4, 5}),
         "EegLeadOffConfig { chip: Chip1, ac_freq: Ac7p8hz, current: Cur6uA, freq: EegSr2000hz, "
         "gain: EegGain8 }"},
        {zp::log_text(OtaConfig{.cmd = 2}),
         "OtaConfig { cmd: OtaReboot, ota_data: None, file_size: 0, file_md5: \"\", file_sha256: \"\" }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

// Plain decimals are used from 1e-4 up to, but not including, 1e16, and exponents outside that
// range. The pairs at the borders pin this: 1e-4 gives 0.0001 but 9.99e-5 keeps its exponent, and
// 9.999999e15 is written out while 1e16 is not. Whole numbers in plain form keep a ".0", negative
// zero keeps its sign, and NaN loses it.
TEST(SchemaLogText, Floats) {
    struct Case {
        float value;
        std::string text;
    };
    const Case cases[] = {
        {0.0f, "0.0"},     {-0.0f, "-0.0"},    {1.0f, "1.0"},        {0.5f, "0.5"},
        {-2.5f, "-2.5"},   {0.1f, "0.1"},      {1e16f, "1e16"},      {1e-5f, "1e-5"},
        {2.5e-7f, "2.5e-7"}, {1e-4f, "0.0001"}, {9.99e-5f, "9.99e-5"}, {1e15f, "1000000000000000.0"},
        {9.999999e15f, "9999999000000000.0"}, {1.5e16f, "1.5e16"}, {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"}, {123456.79f, "123456.79"}, {NaN, "NaN"}, {-NaN, "NaN"},
        {INF, "inf"},      {-INF, "-inf"},
    };
    for (const auto& c : cases) {
        // The function appends, so each value needs a fresh string.
        std::string out;
        zp::append_debug_float(out, c.value);
        EXPECT_EQ(out, c.text) << c.text;
    }
}

TEST(SchemaLogText, DecodeFailureAndFormatter) {
    // The path runs from the innermost field outwards: the field that failed comes first and the
    // top-level message last.
    const zp::DecodeFailure failure{
        "buffer underflow",
        {{"EegSample", "data"}, {"EegData", "sample_1"}, {"EegAcqResponse", "data"}, {"MainApp", "eeg"}}};
    const std::string expected =
        R"(DecodeFailure { description: "buffer underflow", path: [("EegSample", "data"), )"
        R"(("EegData", "sample_1"), ("EegAcqResponse", "data"), ("MainApp", "eeg")] })";
    EXPECT_EQ(zp::log_text(failure), expected);
    EXPECT_EQ(fmt::format("{:?}", failure), expected);
    EXPECT_EQ(zp::log_text(zp::DecodeFailure{"invalid tag value: 0", {}}),
              R"(DecodeFailure { description: "invalid tag value: 0", path: [] })");

    // The decoder's own failure for a cut EEG sample block.
    const std::vector<std::uint8_t> cut{0x1a, 0x08, 0x12, 0x06, 0x0a, 0x04, 0x12, 0x05, 0x01, 0x02};
    // Each length fits until the last one: 1a 08 opens eeg with 8 bytes left, 12 06 opens data
    // with 6, 0a 04 opens sample_1 with 4, then 12 05 claims 5 bytes for the sample's data where
    // only 01 02 remain. The error must name these four levels, which is the path written by hand
    // above.
    auto r = zp::decode<MainApp>(cut);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(fmt::format("{}", r.error()), expected);

    // Messages can be formatted inside a larger text, with {:?} as well as {}, and give the same
    // form as log_text.
    EXPECT_EQ(fmt::format("Mcu2App({:?})", MainApp{.msg_id = 5}),
              "Mcu2App(MainApp { msg_id: 5, err: ConfigErrSuccess, eeg: None, imu: None, ota_resp: "
              "None, device_info: None })");
    EXPECT_EQ(fmt::format("{}", EegSample{7, {1}}), "EegSample { timestamp: 7, data: [1] }");
}
