// JSON form and log text form of the schema messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "proto/float_text.hpp"
#include "proto/json.hpp"
#include "proto/log_text.hpp"

namespace zp = ze_zidev_ivo::proto;
using namespace ze_zidev_ivo::eeg_cap_proto;

namespace {

// Returns the failure message as text in place of the JSON, so a table can list successes and
// failures side by side. Whatever was written before a failure is discarded.
template <zp::Message T>
std::string json(const T& message, zp::JsonOptions options = {}) {
    std::string out = zp::json_buffer();
    auto r = zp::write_json(out, message, options);
    return r.ok() ? out : "failure: " + r.error().message;
}

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Takes the bytes by value and moves them on, so callers can pass a braced list.
EegSample sample(std::uint32_t timestamp, zp::Bytes data) { return EegSample{timestamp, std::move(data)}; }

}  // namespace

TEST(SchemaJson, Messages) {
    struct Case {
        std::string got;
        std::string expected;
    };
    // Plain fields at their default are left out, while a nested message that is present is always
    // written: a BoolValue of false gives "enable":{}, not a missing key. Enumerations are written
    // by name, so freq 0 in EegConfig disappears while gain 7 becomes EEG_GAIN_24. Bytes become
    // base64: 1, 2, 3 gives AQID.
    const Case cases[] = {
        {json(AppMain{.msg_id = 1, .eeg = EegAcqRequest{.enable = BoolValue{true}, .mode = 1}}),
         R"({"msgId":1,"eeg":{"enable":{"value":true},"mode":"EEG_MODE_NORMAL"}})"},
        {json(AppMain{.msg_id = 2, .eeg = EegAcqRequest{.enable = BoolValue{false}}}),
         R"({"msgId":2,"eeg":{"enable":{}}})"},
        {json(MainApp{}), "{}"},
        {json(MainApp{.msg_id = 0, .err = 0}), "{}"},
        {json(EegConfig{1, 7, 1}), R"({"freq":"EEG_SR_250Hz","gain":"EEG_GAIN_24","source":"NORMAL"})"},
        {json(EegConfig{0, 7, 1}), R"({"gain":"EEG_GAIN_24","source":"NORMAL"})"},
        {json(EegData{.sample_1 = sample(7, {1, 2, 3}), .lead_off_chip = 2}),
         R"({"sample1":{"timestamp":7,"data":"AQID"},"leadOffChip":"CHIP_2"})"},
        {json(AppBle{.msg_id = 4,
                     .wifi_config = WiFiConfig{.band_40mhz = UInt32Value{0},
                                               .wpa_config = WpaConfig{.security = 2}}}),
         R"({"msgId":4,"wifiConfig":{"band40mhz":{},"wpaConfig":{"security":"SECURITY_WPA2_MIXED_PSK"}}})"},
        {json(BleApp{.ota_resp = OtaConfigResp{2, 4096}}),
         R"({"otaResp":{"state":"DOWNLOAD_FINISHED","offset":4096}})"},
        {json(WiFiConfig{.band_40mhz = UInt32Value{40}}), R"({"band40mhz":{"value":40}})"},
        {json(MainApp{.msg_id = 4294967295u}), R"({"msgId":4294967295})"},
        {json(EegLeadOffConfig{4, 4, 1, 4, 0}),
         R"({"chip":"CHIP_4","acFreq":"AC_Fdr_4","current":"CUR_6nA","freq":"EEG_SR_2000Hz"})"},
        {json(OtaConfig{.cmd = 1, .ota_data = OtaData{0, {}, true}, .file_sha256 = "ab"}),
         R"({"cmd":"OTA_START","otaData":{"finished":true},"fileSha256":"ab"})"},
        {json(BleApp{.error = 3, .wifi_status = 4}),
         R"({"error":"CONFIG_ERR_UNKNOWN","wifiStatus":"CONN_FAIL"})"},
        {json(ImuValue{.cord_x = 1.0f, .type = 1}), R"({"cordX":1.0,"type":"RAW_DATA"})"},
        {json(ImuCalibrationConfig{.mag_soft_iron_a = Xyz{}}), R"({"magSoftIronA":{}})"},
        {json(WpaConfig{1, "net", "secret"}),
         R"({"security":"SECURITY_OPEN","ssid":"net","password":"secret"})"},
        {json(AppBle{.wifi_config = WiFiConfig{.wpa_config = WpaConfig{1, "net", "secret"}}},
              {.omit_password = true}),
         R"({"wifiConfig":{"wpaConfig":{"security":"SECURITY_OPEN","ssid":"net"}}})"},
        // Enumeration codes without a name stop the whole text.
        {json(MainApp{.err = 4}), "failure: Invalid variant 4"},
        {json(MainApp{.msg_id = 3, .eeg = EegAcqResponse{.mode = -1}}), "failure: Invalid variant -1"},
        {json(AppMain{.eeg = EegAcqRequest{.mode = 7}}), "failure: Invalid variant 7"},
        {json(ImuValue{.type = 3}), "failure: Invalid variant 3"},
    };
    // The texts were already produced while the table was built, so this loop only compares them.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

// The variant form puts the message under a single outer key given by the caller. An empty message
// still yields that key, with {} as its value.
TEST(SchemaJson, ParsedMessageWrapper) {
    std::string out = zp::json_buffer();
    ASSERT_TRUE(zp::write_json_variant(
        out, "App2Mcu", AppMain{.msg_id = 1, .eeg = EegAcqRequest{.enable = BoolValue{true}, .mode = 1}}).ok());
    EXPECT_EQ(out, R"({"App2Mcu":{"msgId":1,"eeg":{"enable":{"value":true},"mode":"EEG_MODE_NORMAL"}}})");

    // The buffer is reused between calls and emptied first, so that each comparison covers one
    // call's output alone.
    out.clear();
    ASSERT_TRUE(zp::write_json_variant(out, "Mcu2App", MainApp{}).ok());
    EXPECT_EQ(out, R"({"Mcu2App":{}})");

    out.clear();
    // The unknown code sits inside the wrapped message, and its failure has to come out through
    // the wrapper with the same message as from write_json.
    auto r = zp::write_json_variant(out, "Ble2App", BleApp{.wifi_status = 9});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Invalid variant 9");
}

TEST(SchemaJson, FloatsStringsBytes) {
    struct Case {
        float value;
        std::string text;
    };
    // The digits are the fewest that give the same float back, and whole numbers keep a ".0".
    // Exponent form starts at 1e13 and below 1e-6: 9.999999e12 is written out as 9999999000000.0
    // but 1e13 as 1e13, and 1e-6 as 0.000001 but 9e-7 as 9e-7.
    const Case floats[] = {
        {1.0f, "1.0"},           {0.1f, "0.1"},          {0.5f, "0.5"},
        {-2.5f, "-2.5"},         {1e-7f, "1e-7"},        {2.5e13f, "2.5e13"},
        {1.5e13f, "1.5e13"},     {1e13f, "1e13"},        {9.999999e12f, "9999999000000.0"},
        {1e12f, "1000000000000.0"}, {1e-6f, "0.000001"}, {1.5e-6f, "0.0000015"},
        {9e-7f, "9e-7"},         {123456.79f, "123456.79"}, {16777216.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e38"}, {1e-45f, "1e-45"}, {-1.17549435e-38f, "-1.1754944e-38"},
        {0.3f, "0.3"},           {100.0f, "100.0"},
    };
    for (const auto& c : floats) {
        std::string out;
        zp::append_json_float(out, c.value);
        EXPECT_EQ(out, c.text) << c.text;
        // The same text must appear when the value is a message field. The values are all nonzero,
        // so x is never left out as a default, while y and z are.
        EXPECT_EQ(json(Xyz{.x = c.value}), R"({"x":)" + c.text + "}");
    }
    // JSON has no notation for NaN or infinity, so they become null. They are not defaults, so
    // their keys stay.
    EXPECT_EQ(json(Xyz{NaN, INF, -INF}), R"({"x":null,"y":null,"z":null})");
    // Negative zero counts as the default too and is dropped, so its sign does not survive in the
    // JSON form.
    EXPECT_EQ(json(Xyz{0.0f, -0.0f, 0.0f}), "{}");

    EXPECT_EQ(json(DeviceInfo{.sn = "a\"b\nc"}), R"({"sn":"a\"b\nc"})");
    EXPECT_EQ(json(DeviceInfo{.model = std::string("\\/\b\f\r\t\x01\x1f\x7f\0", 10)}),
              R"({"model":"\\/\b\f\r\t\u0001\u001f)" "\x7f" R"(\u0000"})");
    EXPECT_EQ(json(DeviceInfo{.model = "caf\xc3\xa9 \xe2\x82\xac"}), "{\"model\":\"caf\xc3\xa9 \xe2\x82\xac\"}");
    EXPECT_EQ(json(DeviceInfo{.mac = {0x00, 0x1a, 0x7d, 0xda, 0x71, 0x13}}), R"({"mac":"ABp92nET"})");
    // Covers each padding case: one leftover byte gives two equals signs, two give one, and a
    // multiple of three gives none. The bytes fb ff fe give +//+, which fixes the standard
    // alphabet and not the URL variant with - and _.
    const std::pair<zp::Bytes, std::string> b64[] = {
        {{0x66}, "Zg=="}, {{0x66, 0x6f}, "Zm8="}, {{0x66, 0x6f, 0x6f}, "Zm9v"},
        {{0xfb, 0xff, 0xfe}, "+//+"}, {{0x66, 0x6f, 0x6f, 0x62}, "Zm9vYg=="},
    };
    for (const auto& [bytes, text] : b64) {
        EXPECT_EQ(json(EegSample{.data = bytes}), R"({"data":")" + text + "\"}");
    }
}

TEST(SchemaJson, BufferGrowsFromItsInitialRoom) {
    std::string out = zp::json_buffer();
    EXPECT_GE(out.capacity(), zp::JSON_BUFFER_CAPACITY);
    EegData data;
    // 108 bytes become 144 base64 characters, so the two samples alone add 288 to the text.
    data.sample_1 = sample(1, zp::Bytes(108, 0xab));
    data.sample_2 = sample(2, zp::Bytes(108, 0xcd));
    ASSERT_TRUE(zp::write_json(out, data).ok());
    // Confirms that the output really outgrew the initial room; otherwise the test would not reach
    // the growth it is about.
    EXPECT_GT(out.size(), zp::JSON_BUFFER_CAPACITY);
    // The start of the text must survive the growth. The 38 characters end after the first base64
    // group: three bytes of 0xab encode as q6ur.
    EXPECT_EQ(out.substr(0, 38), R"({"sample1":{"timestamp":1,"data":"q6ur)");
}

TEST(SchemaLogText, Messages) {
    struct Case {
        std::string got;
        std::string expected;
    };
    // Unlike the JSON form, the log form prints default values and marks absent messages as None.
    // An enumeration code without a name is printed as its number instead of failing: mode 7 gives
    // "mode: 7" here but an invalid variant in JSON. The plain "mode: None" is the name of code 0,
    // not an absent field. The WpaConfig text leaves the password out without any option being
    // set.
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

TEST(SchemaLogText, Floats) {
    struct Case {
        float value;
        std::string text;
    };
    // The limits for exponent form differ from JSON: it starts at 1e16 and below 1e-4, so 1e15 is
    // written out in full and 9.99e-5 is not. Negative zero keeps its sign, NaN loses it, and both
    // infinities have a text of their own.
    const Case cases[] = {
        {0.0f, "0.0"},     {-0.0f, "-0.0"},    {1.0f, "1.0"},        {0.5f, "0.5"},
        {-2.5f, "-2.5"},   {0.1f, "0.1"},      {1e16f, "1e16"},      {1e-5f, "1e-5"},
        {2.5e-7f, "2.5e-7"}, {1e-4f, "0.0001"}, {9.99e-5f, "9.99e-5"}, {1e15f, "1000000000000000.0"},
        {9.999999e15f, "9999999000000000.0"}, {1.5e16f, "1.5e16"}, {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"}, {123456.79f, "123456.79"}, {NaN, "NaN"}, {-NaN, "NaN"},
        {INF, "inf"},      {-INF, "-inf"},
    };
    for (const auto& c : cases) {
        std::string out;
        // The text is appended, so each case starts from an empty string.
        zp::append_debug_float(out, c.value);
        EXPECT_EQ(out, c.text) << c.text;
    }
}

TEST(SchemaLogText, DecodeFailureAndFormatter) {
    // The path runs from the field where decoding failed outwards to the top message, so the
    // outermost entry, MainApp, comes last.
    const zp::DecodeFailure failure{
        "buffer underflow",
        {{"EegSample", "data"}, {"EegData", "sample_1"}, {"EegAcqResponse", "data"}, {"MainApp", "eeg"}}};
    const std::string expected =
        R"(DecodeFailure { description: "buffer underflow", path: [("EegSample", "data"), )"
        R"(("EegData", "sample_1"), ("EegAcqResponse", "data"), ("MainApp", "eeg")] })";
    EXPECT_EQ(zp::log_text(failure), expected);
    // The formatter's debug form must match log_text exactly, so a failure reads the same
    // whichever way it is logged.
    EXPECT_EQ(fmt::format("{:?}", failure), expected);
    EXPECT_EQ(zp::log_text(zp::DecodeFailure{"invalid tag value: 0", {}}),
              R"(DecodeFailure { description: "invalid tag value: 0", path: [] })");

    // The decoder's own failure for a cut EEG sample block.
    const std::vector<std::uint8_t> cut{0x1a, 0x08, 0x12, 0x06, 0x0a, 0x04, 0x12, 0x05, 0x01, 0x02};
    // The decoder has to arrive at the same description and path as the value built by hand above,
    // which ties the expected order of the path to real decoding.
    auto r = zp::decode<MainApp>(cut);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(fmt::format("{}", r.error()), expected);

    // Messages can be formatted in the middle of other text, and both {:?} and {} give the log
    // form.
    EXPECT_EQ(fmt::format("Mcu2App({:?})", MainApp{.msg_id = 5}),
              "Mcu2App(MainApp { msg_id: 5, err: ConfigErrSuccess, eeg: None, imu: None, ota_resp: "
              "None, device_info: None })");
    EXPECT_EQ(fmt::format("{}", EegSample{7, {1}}), "EegSample { timestamp: 7, data: [1] }");
}

namespace {

// The JSON key of every field follows from its name: underscores dropped, the next letter upper.
template <zp::Message T>
void check_json_keys() {
    // Unpacks the table of fields and runs the inner lambda once per entry through a fold over the
    // comma operator, because the entries may differ in type and a plain loop could not walk them.
    std::apply(
        [](const auto&... f) {
            (
                [&] {
                    std::string key;
                    bool upper = false;
                    // The log name of this field carries an r# prefix that has no place in a JSON
                    // key, so it is taken off before the rule is applied.
                    std::string_view name = f.name == "r#type" ? "type" : f.name;
                    for (char c : name) {
                        if (c == '_') {
                            upper = true;
                            continue;
                        }
                        // Only a lowercase ASCII letter is raised, by subtracting 32. Traced:
                        // msg_id gives msgId, while in band_40mhz the character after the
                        // underscore is the digit 4, which stays as it is.
                        key.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
                        // The flag is used up by the next character even when that is a digit, so
                        // the m in band_40mhz stays lower and the key is band40mhz.
                        upper = false;
                    }
                    // The message name is added to the output, since a key such as data occurs in
                    // several messages and would not identify the failing table.
                    EXPECT_EQ(f.json, key) << zp::MessageInfo<T>::NAME;
                }(),
                ...);
        },
        zp::MessageInfo<T>::FIELDS);
}

}  // namespace

TEST(SchemaTables, JsonKeysFollowFieldNames) {
// The list macro applies this one to its message types, so the check follows the list and needs no
// edit here when a message is added. The semicolon belongs to the definition because the use below
// has none.
#define ZE_CHECK_KEYS(T) check_json_keys<T>();
    ZE_EEG_CAP_PROTO_MESSAGES(ZE_CHECK_KEYS)
#undef ZE_CHECK_KEYS
}
