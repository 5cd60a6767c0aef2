// JSON form of the schema messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "proto/schema/float_text.hpp"
#include "proto/schema/json.hpp"

namespace zp = ze_zidev_ivo::proto;
using namespace ze_zidev_ivo::eeg_cap_proto;

namespace {

// Returns the error as text too, so successful and failing cases share one expected column.
// Anything written before a failure is dropped.
template <zp::Message T>
std::string json(const T& message, zp::JsonOptions options = {}) {
    std::string out = zp::json_buffer();
    auto r = zp::write_json(out, message, options);
    return r.ok() ? out : "failure: " + r.error().message;
}

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

EegSample sample(std::uint32_t timestamp, zp::Bytes data) { return EegSample{timestamp, std::move(data)}; }

}  // namespace

TEST(SchemaJson, Messages) {
    struct Case {
        std::string got;
        std::string expected;
    };
    // Each text is produced while this array is initialised; the loop only compares. Zero scalars
    // are left out, so EegConfig{0, 7, 1} has no freq, but a present submessage stays even when
    // its content is default: BoolValue{false} gives "enable":{}. Enumerations appear by name,
    // bytes as base64, and 4294967295 as a plain number, not a string.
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
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(SchemaJson, ParsedMessageWrapper) {
    std::string out = zp::json_buffer();
    // The wrapper puts the message object under a single key given by the caller.
    ASSERT_TRUE(zp::write_json_variant(
        out, "App2Mcu", AppMain{.msg_id = 1, .eeg = EegAcqRequest{.enable = BoolValue{true}, .mode = 1}}).ok());
    EXPECT_EQ(out, R"({"App2Mcu":{"msgId":1,"eeg":{"enable":{"value":true},"mode":"EEG_MODE_NORMAL"}}})");

    // Emptied so that the next comparison sees only the text of the following call.
    out.clear();
    ASSERT_TRUE(zp::write_json_variant(out, "Mcu2App", MainApp{}).ok());
    EXPECT_EQ(out, R"({"Mcu2App":{}})");

    out.clear();
    // Status 9 has no name. The message's error comes through the wrapper unchanged, with no
    // mention of the key.
    auto r = zp::write_json_variant(out, "Ble2App", BleApp{.wifi_status = 9});
    // Must stop here on success, because the next line reads the error.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Invalid variant 9");
}

TEST(SchemaJson, FloatsStringsBytes) {
    struct Case {
        float value;
        std::string text;
    };
    // Plain notation runs from 1e-6 up to but not including 1e13: 9.999999e12 is written out in
    // full, while 1e13 and 9e-7 take an exponent. Whole numbers in plain notation get ".0", those
    // with an exponent do not. Digits are the fewest that read back as the same float, so
    // -1.17549435e-38 becomes -1.1754944e-38.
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
        // The same text must come out when the value is written as a message field.
        EXPECT_EQ(json(Xyz{.x = c.value}), R"({"x":)" + c.text + "}");
    }
    // JSON has no number for these, so null is written and the key is kept.
    EXPECT_EQ(json(Xyz{NaN, INF, -INF}), R"({"x":null,"y":null,"z":null})");
    // Negative zero compares equal to zero, so it is left out like the others.
    EXPECT_EQ(json(Xyz{0.0f, -0.0f, 0.0f}), "{}");

    EXPECT_EQ(json(DeviceInfo{.sn = "a\"b\nc"}), R"({"sn":"a\"b\nc"})");
    EXPECT_EQ(json(DeviceInfo{.model = std::string("\\/\b\f\r\t\x01\x1f\x7f\0", 10)}),
              R"({"model":"\\/\b\f\r\t\u0001\u001f)" "\x7f" R"(\u0000"})");
    EXPECT_EQ(json(DeviceInfo{.model = "caf\xc3\xa9 \xe2\x82\xac"}), "{\"model\":\"caf\xc3\xa9 \xe2\x82\xac\"}");
    // A mac gets no special form: its six bytes become eight base64 characters like other bytes.
    EXPECT_EQ(json(DeviceInfo{.mac = {0x00, 0x1a, 0x7d, 0xda, 0x71, 0x13}}), R"({"mac":"ABp92nET"})");
    // Covers each padding case: one leftover byte gives "==", two give "=", none gives no padding.
    // The bytes fb ff fe show that the standard alphabet with + and / is used, not the URL
    // variant.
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
    // 108 bytes make 144 base64 characters, so two samples give 288 before keys and punctuation,
    // enough to outgrow the initial room.
    data.sample_1 = sample(1, zp::Bytes(108, 0xab));
    data.sample_2 = sample(2, zp::Bytes(108, 0xcd));
    ASSERT_TRUE(zp::write_json(out, data).ok());
    EXPECT_GT(out.size(), zp::JSON_BUFFER_CAPACITY);
    // The start of the text must survive the growth. The 38 characters end after the first base64
    // group, where ab ab ab becomes q6ur.
    EXPECT_EQ(out.substr(0, 38), R"({"sample1":{"timestamp":1,"data":"q6ur)");
}

namespace {

// The JSON key of every field follows from its name: underscores dropped, the next letter upper.
template <zp::Message T>
void check_json_keys() {
    // FIELDS is unpacked into a parameter pack, and the comma fold runs the inner lambda once per
    // field, in order.
    std::apply(
        [](const auto&... f) {
            (
                [&] {
                    std::string key;
                    bool upper = false;
                    // A field named "r#type" has the key "type", so the prefix is removed before
                    // the rule is applied.
                    std::string_view name = f.name == "r#type" ? "type" : f.name;
                    for (char c : name) {
                        if (c == '_') {
                            upper = true;
                            continue;
                        }
                        // Only a lower-case ASCII letter is raised, by subtracting 32. In
                        // band_40mhz the underscore is followed by 4, which stays as it is, and
                        // the flag is then cleared, so the key is band40mhz and not band40Mhz.
                        key.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
                        upper = false;
                    }
                    // The message name is printed because one failure line serves all
                    // instantiations of this template.
                    EXPECT_EQ(f.json, key) << zp::MessageInfo<T>::NAME;
                }(),
                ...);
        },
        zp::MessageInfo<T>::FIELDS);
}

}  // namespace

TEST(SchemaTables, JsonKeysFollowFieldNames) {
#define ZE_CHECK_KEYS(T) check_json_keys<T>();
    // The list macro applies the check to each message type it names, so a type added to that list
    // is covered without a change here.
    ZE_EEG_CAP_PROTO_MESSAGES(ZE_CHECK_KEYS)
#undef ZE_CHECK_KEYS
}
