/*
 * Pins down the wire format of the message codec in both directions. Expected bytes are written as
 * hex text, and small helpers turn them into buffers and back, so a mismatch prints readable
 * bytes. Encoding cases are also decoded and encoded again; decoding cases cover merging, skipping
 * of unknown fields, and failures with their description and field path. A random filler then
 * drives the message types through their field tables, which reaches combinations the hand-written
 * cases do not. The last test covers who owns decoded byte fields: with views, the payload has to
 * outlive the message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/schema/codec.hpp"

namespace zp = ze_zidev_ivo::proto;
using namespace ze_zidev_ivo::eeg_cap_proto;

namespace {

// Drops the spaces, then reads the digits in pairs: "08 05" becomes "0805" and then {8, 5}. A lone
// last digit is ignored, and a pair such as "G1" makes stoul throw.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Uppercase pairs with one space between them and none in front. Expected texts go through hex()
// and back through here before a comparison, so their own spacing and letter case do not matter.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += fmt::format("{}{:02X}", i == 0 ? "" : " ", bytes[i]);
    }
    return out;
}

std::vector<std::uint8_t> repeat(std::string_view h, int n) {
    std::vector<std::uint8_t> out;
    const auto one = hex(h);
    for (int i = 0; i < n; ++i) {
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// BoolValue is a message around a bool, so a field can be present and false. On the wire no() is
// an empty sub-message, as in "32 00", while an absent field writes nothing.
BoolValue yes() { return BoolValue{true}; }
BoolValue no() { return BoolValue{false}; }

// Holds results rather than the message itself: the cases use different message types, and one
// array needs a single element type.
struct EncodeCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::size_t len;
    std::vector<std::uint8_t> reencoded;
    std::string expected;
};

// Does the encoding, the length count and the decoding while the type T is still known, and
// returns plain bytes and text for the loop in the test to compare.
template <zp::Message T>
EncodeCase enc(std::string name, const T& message, std::string expected) {
    auto bytes = zp::encode_to_vec(message);
    auto back = zp::decode<T>(bytes);
    // Stays empty when decoding fails, so it then differs from the non-empty bytes of the case and
    // the comparison reports it.
    std::vector<std::uint8_t> again;
    if (back.ok()) {
        again = zp::encode_to_vec(back.value());
    }
    return {std::move(name), bytes, zp::encoded_len(message), std::move(again), std::move(expected)};
}

}  // namespace

// Scalars at their default are left out, but a present sub-message is written even when empty. An
// enum of -1 is extended to 64 bits, which takes ten groups of seven bits; with its key byte that
// makes the sub-message 11 bytes long, the 0B in the expected text.
TEST(SchemaEncode, BytesOfMessages) {
    AppMain lead_off;
    lead_off.msg_id = 2;
    lead_off.eeg.emplace();
    // The fourth value is 0 and leaves no trace on the wire: the expected bytes go from key 18
    // (field 3) straight to key 28 (field 5).
    lead_off.eeg->lead_off = EegLeadOffConfig{1, 3, 1, 0, 1};
    lead_off.eeg->enable = yes();
    lead_off.eeg->mode = code(EegMode::LeadOff);

    // A key is the field number times 8 plus the wire type. In the first case 08 01 is field 1 as
    // varint 1, 1A 06 is field 3 with six bytes to follow, 32 02 08 01 is its field 6 holding a
    // two-byte sub-message, and 38 01 is its field 7 as varint 1.
    const EncodeCase cases[] = {
        enc("msg_id 1, eeg enable true mode 1",
            AppMain{1, EegAcqRequest{.enable = yes(), .mode = 1}, {}, {}, {}},
            "08 01 1A 06 32 02 08 01 38 01"),
        enc("eeg enable false", AppMain{1, EegAcqRequest{.enable = no()}, {}, {}, {}},
            "08 01 1A 02 32 00"),
        enc("config and enable false",
            AppMain{5, EegAcqRequest{.config = EegConfig{1, 7, 1}, .enable = no()}, {}, {}, {}},
            "08 05 1A 0A 12 06 08 01 10 07 18 01 32 00"),
        enc("AppBle device_info_req", AppBle{.msg_id = 3, .device_info_req = yes()},
            "08 03 32 02 08 01"),
        enc("lead-off request", lead_off,
            "08 02 1A 10 1A 08 08 01 10 03 18 01 28 01 32 02 08 01 38 02"),
        enc("all default AppMain", AppMain{}, ""),
        enc("all default MainApp", MainApp{}, ""),
        enc("present empty sub-message", AppMain{.eeg = EegAcqRequest{}}, "1A 00"),
        enc("negative enum takes ten bytes", AppMain{.eeg = EegAcqRequest{.mode = -1}},
            "1A 0B 38 FF FF FF FF FF FF FF FF FF 01"),
        enc("enum code without a name", MainApp{.err = 9}, "10 09"),
        enc("largest u32", MainApp{.msg_id = 0xffffffffu}, "08 FF FF FF FF 0F"),
        enc("negative zero is not written", Xyz{-0.0f, 0.0f, 0.0f}, ""),
        enc("NaN is written", Xyz{std::numeric_limits<float>::quiet_NaN(), 0, 0}, "0D 00 00 C0 7F"),
        enc("float little-endian", Xyz{0, 1.0f, -2.5f}, "15 00 00 80 3F 1D 00 00 20 C0"),
        enc("bytes", EegSample{7, {1, 2, 3}}, "08 07 12 03 01 02 03"),
        enc("strings", DeviceInfo{.model = "ab", .hw_version = "c"}, "0A 02 61 62 22 01 63"),
        enc("UInt32Value present at 0", WiFiConfig{.band_40mhz = UInt32Value{0}}, "0A 00"),
        enc("bool", OtaData{.finished = true}, "18 01"),
        enc("five levels deep",
            AppMain{.imu = ImuAcqRequest{.config = ImuConfig{
                                             .correction = ImuCalibrationConfig{.acc = Xyz{}}}}},
            "22 06 12 04 2A 02 0A 00"),
        enc("ImuValue type", ImuValue{.type = 2}, "28 02"),
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(c.bytes), to_hex(hex(c.expected))) << c.name;
        // The length is computed separately from the writing, so the two can drift apart when a
        // field kind is changed in just one of them.
        EXPECT_EQ(c.len, c.bytes.size()) << c.name;
        // Compares bytes, not messages, because a NaN is unequal to itself and would fail a
        // comparison of values after a correct round trip.
        EXPECT_EQ(to_hex(c.reencoded), to_hex(c.bytes)) << c.name;
    }
}

TEST(SchemaEncode, AppendsToExistingBuffer) {
    // The byte already in the buffer must survive in front of the message: encode() appends and
    // does not clear.
    std::vector<std::uint8_t> out{0xaa};
    zp::encode(AppBle{.msg_id = 3, .device_info_req = yes()}, out);
    EXPECT_EQ(to_hex(out), "AA 08 03 32 02 08 01");
}

TEST(SchemaDecode, MainAppPayloads) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> in;
        MainApp expected;
    };
    // In "08 85 80 80 80 10" the groups add up to 5 + (16 << 28) = 2^32 + 5, and the low 32 bits
    // leave 5. When eeg comes twice, the first part sets config.freq and the second sets mode, and
    // the result holds both; a scalar or string given twice keeps the last value.
    const Case cases[] = {
        {"empty payload", {}, MainApp{}},
        {"msg_id only", hex("08 05"), MainApp{.msg_id = 5}},
        {"enum code without a name", hex("10 09"), MainApp{.err = 9}},
        {"negative enum code", hex("10 FF FF FF FF FF FF FF FF FF 01"), MainApp{.err = -1}},
        {"u32 keeps the low 32 bits", hex("08 85 80 80 80 10"), MainApp{.msg_id = 5}},
        {"ten-byte varint with bit 63", hex("08 FF FF FF FF FF FF FF FF FF 01"),
         MainApp{.msg_id = 0xffffffffu}},
        {"last scalar wins", hex("08 01 08 02"), MainApp{.msg_id = 2}},
        {"sub-message given twice merges", hex("1A 04 0A 02 08 01 1A 02 20 02"),
         MainApp{.eeg = EegAcqResponse{.config = EegConfig{.freq = 1}, .mode = 2}}},
        {"merge keeps earlier fields, later strings replace",
         hex("32 06 0A 01 61 12 01 78 32 03 0A 01 62"),
         MainApp{.device_info = DeviceInfo{.model = "b", .sn = "x"}}},
        {"present empty sub-message", hex("1A 00"), MainApp{.eeg = EegAcqResponse{}}},
        {"defaults on the wire stay defaults", hex("08 00 10 00"), MainApp{}},
        {"unknown field numbers inside a sub-message",
         hex("2A 09 38 05 42 01 00 08 02 10 10"),
         MainApp{.ota_resp = OtaConfigResp{.state = 2, .offset = 16}}},
    };
    for (const auto& c : cases) {
        auto r = zp::decode<MainApp>(c.in);
        // Stops the test here on a failure, before value() is taken from a result that has none.
        // The error text is read just in that case.
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().description;
        EXPECT_EQ(r.value(), c.expected) << c.name;
    }
}

TEST(SchemaDecode, UnknownFieldsOfEveryWireTypeAreSkipped) {
    // The outer keys all carry field number 2, which AppMain does not know, with varying wire
    // types: 10 is a varint, 11 eight bytes, 12 length-delimited, 15 four bytes, 13 and 14 the
    // start and end of a group. Inside the long group, 1B and 1C open and close a second group
    // with number 3.
    const std::vector<std::uint8_t> unknown[] = {
        hex("10 96 01"),
        hex("11 01 02 03 04 05 06 07 08"),
        hex("12 03 AA BB CC"),
        hex("15 01 02 03 04"),
        hex("13 08 01 12 01 00 1B 0D 00 00 00 00 1C 14"),  // group holding a nested group
        hex("13 14"),
        hex("12 00"),
    };
    for (const auto& u : unknown) {
        // The unknown field sits between two known ones, so skipping one byte too many or too few
        // would spoil the reading of the eeg field after it.
        auto r = zp::decode<AppMain>(cat({hex("08 01"), u, hex("1A 02 38 01")}));
        ASSERT_TRUE(r.ok()) << to_hex(u) << ": " << r.error().description;
        EXPECT_EQ(r.value(), (AppMain{.msg_id = 1, .eeg = EegAcqRequest{.mode = 1}})) << to_hex(u);
        // Unknown fields are dropped: re-encoding writes only the known ones.
        EXPECT_EQ(to_hex(zp::encode_to_vec(r.value())), "08 01 1A 02 38 01");
    }
    // ImuValue has no field 1, so 08 05 is skipped and just the type remains.
    auto imu = zp::decode<ImuValue>(hex("08 05 28 01"));
    ASSERT_TRUE(imu.ok());
    EXPECT_EQ(imu.value(), ImuValue{.type = 1});
}

TEST(SchemaDecode, ScalarForms) {
    // A varint of 2 is no canonical bool, yet it has to read as true.
    auto finished = zp::decode<OtaData>(hex("18 02"));
    ASSERT_TRUE(finished.ok());
    EXPECT_TRUE(finished.value().finished);

    auto neg_zero = zp::decode<Xyz>(hex("0D 00 00 00 80"));
    ASSERT_TRUE(neg_zero.ok());
    // This holds for both zeros, so the sign bit is checked on its own. The decoder keeps the sign
    // although the encoder would leave such a value out.
    EXPECT_EQ(neg_zero.value().x, 0.0f);
    EXPECT_TRUE(std::signbit(neg_zero.value().x));

    auto nan = zp::decode<Xyz>(hex("0D 01 00 C0 7F"));
    ASSERT_TRUE(nan.ok());
    // Looks at the raw bits, since comparing a NaN with == is false whatever its payload. The wire
    // bytes 01 00 C0 7F are little-endian for 0x7FC00001.
    std::uint32_t bits;
    std::memcpy(&bits, &nan.value().x, 4);
    EXPECT_EQ(bits, 0x7fc00001u);  // payload kept

    auto text = zp::decode<DeviceInfo>(hex("0A 03 E2 82 AC 12 04 F0 9F 98 80"));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value().model, "\xe2\x82\xac");
    EXPECT_EQ(text.value().sn, "\xf0\x9f\x98\x80");

    // The bytes FF 00 80 are not valid UTF-8; a bytes field takes them as they are, while a string
    // field would reject them.
    auto mac = zp::decode<DeviceInfo>(hex("1A 03 FF 00 80"));
    ASSERT_TRUE(mac.ok());
    EXPECT_EQ(mac.value().mac, (zp::Bytes{0xff, 0x00, 0x80}));
}

namespace {

// Gives the error of a decode that should fail. If the decode succeeds, the marker text takes its
// place, so the comparison of descriptions fails and shows what happened.
template <zp::Message T>
zp::DecodeFailure failure_of(const std::vector<std::uint8_t>& in) {
    auto r = zp::decode<T>(in);
    if (r.ok()) {
        return {"(decoded)", {}};
    }
    return r.error();
}

using Path = std::vector<std::pair<std::string_view, std::string_view>>;

}  // namespace

TEST(SchemaDecode, Failures) {
    struct Case {
        std::string name;
        zp::DecodeFailure got;
        std::string description;
        // Pairs of message and field, innermost first: a wrong freq inside config inside eeg gives
        // EegConfig.freq, EegAcqResponse.config, MainApp.eeg. It is empty when the key itself is
        // bad or the field is unknown, as no field name applies.
        Path path;
    };
    const Path msg_id{{"MainApp", "msg_id"}};
    const Path eeg{{"MainApp", "eeg"}};
    // Two cases differ by one byte. "1A 01 20 01" gives eeg one byte, the key of mode, but the
    // value lies behind it in the payload; it is read, and the overrun is then reported for eeg.
    // In "1A 01 20" the payload has ended, so reading mode itself fails and the path starts there.
    // For varints, nine bytes carry 63 bits, so a tenth byte may add just one more and 02 is
    // refused.
    const Case cases[] = {
        {"key runs past the end", failure_of<MainApp>(hex("FF")), "invalid varint", {}},
        {"value runs past the end", failure_of<MainApp>(hex("08")), "invalid varint", msg_id},
        {"value cut inside", failure_of<MainApp>(hex("08 FF")), "invalid varint", msg_id},
        {"tenth byte above 1", failure_of<MainApp>(hex("08 FF FF FF FF FF FF FF FF FF 02")),
         "invalid varint", msg_id},
        {"eleven bytes", failure_of<MainApp>(hex("08 FF FF FF FF FF FF FF FF FF 81 00")),
         "invalid varint", msg_id},
        {"key above 32 bits", failure_of<MainApp>(hex("80 80 80 80 10")),
         "invalid key value: 4294967296", {}},
        {"wire type 6", failure_of<MainApp>(hex("0E")), "invalid wire type value: 6", {}},
        {"wire type 7", failure_of<AppMain>(hex("08 01 17")), "invalid wire type value: 7", {}},
        {"tag 0", failure_of<MainApp>(hex("00")), "invalid tag value: 0", {}},
        {"tag 0 length-delimited", failure_of<MainApp>(hex("02 00")), "invalid tag value: 0", {}},
        {"u32 as length-delimited", failure_of<MainApp>(hex("0A 00")),
         "invalid wire type: LengthDelimited (expected Varint)", msg_id},
        {"sub-message as varint", failure_of<MainApp>(hex("18 01")),
         "invalid wire type: Varint (expected LengthDelimited)", eeg},
        {"float as varint", failure_of<Xyz>(hex("08 00")),
         "invalid wire type: Varint (expected ThirtyTwoBit)", {{"Xyz", "x"}}},
        {"float as fixed64", failure_of<Xyz>(hex("09 00 00 00 00 00 00 00 00")),
         "invalid wire type: SixtyFourBit (expected ThirtyTwoBit)", {{"Xyz", "x"}}},
        {"known field as start group", failure_of<MainApp>(hex("0B")),
         "invalid wire type: StartGroup (expected Varint)", msg_id},
        {"known field as end group", failure_of<MainApp>(hex("0C")),
         "invalid wire type: EndGroup (expected Varint)", msg_id},
        {"string as fixed32", failure_of<DeviceInfo>(hex("0D 00 00 00 00")),
         "invalid wire type: ThirtyTwoBit (expected LengthDelimited)", {{"DeviceInfo", "model"}}},
        {"EegConfig.freq length-delimited", failure_of<MainApp>(hex("1A 04 0A 02 0A 00")),
         "invalid wire type: LengthDelimited (expected Varint)",
         {{"EegConfig", "freq"}, {"EegAcqResponse", "config"}, {"MainApp", "eeg"}}},
        {"sub-message one byte too long", failure_of<MainApp>(hex("1A 03 20 01")),
         "buffer underflow", eeg},
        {"EEG sample cut short", failure_of<MainApp>(hex("1A 08 12 06 0A 04 12 05 01 02")),
         "buffer underflow",
         {{"EegSample", "data"}, {"EegData", "sample_1"}, {"EegAcqResponse", "data"}, eeg[0]}},
        {"float cut short", failure_of<Xyz>(hex("0D 00 00 80")), "buffer underflow",
         {{"Xyz", "x"}}},
        {"string cut short", failure_of<DeviceInfo>(hex("0A 05 61")), "buffer underflow",
         {{"DeviceInfo", "model"}}},
        {"unknown fixed64 cut short", failure_of<AppMain>(hex("11 00 00")), "buffer underflow", {}},
        {"unknown fixed32 cut short", failure_of<AppMain>(hex("15 00")), "buffer underflow", {}},
        {"unknown bytes cut short", failure_of<AppMain>(hex("12 05 00")), "buffer underflow", {}},
        {"unknown varint cut short", failure_of<AppMain>(hex("10 80")), "invalid varint", {}},
        {"length beyond 64 bits", failure_of<MainApp>(hex("1A FF FF FF FF FF FF FF FF FF 01")),
         "buffer underflow", eeg},
        {"field runs past its sub-message", failure_of<MainApp>(hex("1A 01 20 01")),
         "delimited length exceeded", eeg},
        {"field of a sub-message runs past the payload", failure_of<MainApp>(hex("1A 01 20")),
         "invalid varint", {{"EegAcqResponse", "mode"}, eeg[0]}},
        {"end group without start", failure_of<AppMain>(hex("14")), "unexpected end group tag", {}},
        {"end group of another number", failure_of<AppMain>(hex("13 1C")),
         "unexpected end group tag", {}},
        {"group without end", failure_of<AppMain>(hex("13")), "invalid varint", {}},
        {"end group inside a sub-message", failure_of<MainApp>(hex("1A 01 3C")),
         "unexpected end group tag", eeg},
        {"invalid UTF-8 in DeviceInfo.model", failure_of<MainApp>(hex("32 03 0A 01 FF")),
         "invalid string value: data is not UTF-8 encoded",
         {{"DeviceInfo", "model"}, {"MainApp", "device_info"}}},
        {"overlong UTF-8", failure_of<DeviceInfo>(hex("12 02 C0 80")),
         "invalid string value: data is not UTF-8 encoded", {{"DeviceInfo", "sn"}}},
        {"UTF-16 surrogate", failure_of<DeviceInfo>(hex("12 03 ED A0 80")),
         "invalid string value: data is not UTF-8 encoded", {{"DeviceInfo", "sn"}}},
        {"past U+10FFFF", failure_of<DeviceInfo>(hex("12 04 F4 90 80 80")),
         "invalid string value: data is not UTF-8 encoded", {{"DeviceInfo", "sn"}}},
        {"truncated UTF-8 sequence", failure_of<DeviceInfo>(hex("12 02 E2 82")),
         "invalid string value: data is not UTF-8 encoded", {{"DeviceInfo", "sn"}}},
        {"ImuValue.type as length-delimited", failure_of<ImuValue>(hex("2A 00")),
         "invalid wire type: LengthDelimited (expected Varint)", {{"ImuValue", "r#type"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.description, c.description) << c.name;
        // The order of the pairs counts as well as their content. The names are those the library
        // reports, which can differ from the C++ member: ImuValue.type appears as "r#type".
        EXPECT_EQ(c.got.path, c.path) << c.name;
    }
}

TEST(SchemaDecode, RecursionLimit) {
    // 100 nested groups fit below the top-level message; the 101st level does not.
    auto ok = zp::decode<AppMain>(cat({repeat("13", 100), repeat("14", 100)}));
    EXPECT_TRUE(ok.ok()) << ok.error().description;

    auto deep = failure_of<AppMain>(cat({repeat("13", 101), repeat("14", 101)}));
    EXPECT_EQ(deep.description, "recursion limit reached");
    // The groups are unknown fields, so there is no name to report, however deep the failure lies.
    EXPECT_TRUE(deep.path.empty());

    // A sub-message takes one level: 99 groups fit inside MainApp.eeg, 100 do not.
    auto inside_ok = zp::decode<MainApp>(cat({hex("1A C6 01"), repeat("2B", 99), repeat("2C", 99)}));
    // C6 01 is the length 70 + 128 = 198, the 99 start and 99 end bytes of the groups. The length
    // must match their count, or the decode would fail for another reason than depth.
    EXPECT_TRUE(inside_ok.ok()) << inside_ok.error().description;
    // C8 01 is 200, for 100 pairs. The groups are unknown here too, but they lie inside a known
    // field, so the path names eeg.
    auto inside = failure_of<MainApp>(cat({hex("1A C8 01"), repeat("2B", 100), repeat("2C", 100)}));
    EXPECT_EQ(inside.description, "recursion limit reached");
    EXPECT_EQ(inside.path, (Path{{"MainApp", "eeg"}}));
}

namespace {

// Fills every field of a message at random through its field table.
struct Filler {
    // One generator serves the whole message tree, so adding or reordering a draw changes all the
    // values after it.
    std::mt19937 rng;

    // True two times out of three, so most fields get a value while defaults and absent fields
    // still turn up often.
    bool coin() { return std::uniform_int_distribution<int>(0, 2)(rng) != 0; }

    // Mixes full-range values, mostly five bytes long as varints, with values below 300, which
    // take one or two bytes.
    void fill(std::uint32_t& v) { v = coin() ? static_cast<std::uint32_t>(rng()) : rng() % 300; }
    // Small codes from -3 to 9 are drawn first, then replaced one time in three by a full-range
    // value. Negative ones exercise the ten-byte form.
    void fill(std::int32_t& v) {
        v = std::uniform_int_distribution<std::int32_t>(-3, 9)(rng);
        if (!coin()) {
            v = static_cast<std::int32_t>(rng());
        }
    }
    // Random bit patterns also reach infinities, denormals and -0.0. NaN patterns are replaced, so
    // the round trip runs without them.
    void fill(float& v) {
        std::uint32_t bits = static_cast<std::uint32_t>(rng());
        std::memcpy(&v, &bits, 4);
        if (std::isnan(v)) {
            v = 1.5f;
        }
    }
    void fill(bool& v) { v = coin(); }
    void fill(std::string& v) {
        // Each piece is a complete UTF-8 sequence, so any chain of them stays valid; a cut one
        // would be refused on decoding. The last piece needs its explicit length, because a plain
        // "\0" literal would give an empty string.
        static const std::string PIECES[] = {"a", "Z", "\"", "\\", "\n", "\xc3\xa9", "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80", std::string("\0", 1)};
        const int n = static_cast<int>(rng() % 6);
        v.clear();
        for (int i = 0; i < n; ++i) {
            // The 9 is the number of PIECES and has to change with the array.
            v += PIECES[rng() % 9];
        }
    }
    void fill(zp::Bytes& v) {
        // Lengths run from 0 to 139, so some exceed 127 and need a two-byte length prefix.
        v.resize(rng() % 140);
        for (auto& b : v) {
            b = static_cast<std::uint8_t>(rng());
        }
    }
    template <zp::Message M>
    void fill(std::optional<M>& v) {
        // A second draw on top of the one in fill_message, so a sub-message is present about four
        // times in nine. It may still end up with all its fields at their defaults, which tests
        // the present but empty form.
        if (coin()) {
            v.emplace();
            fill_message(*v);
        }
    }
    template <zp::Message M>
    void fill_message(M& m) {
        // Unpacks the field table and picks the fill overload from the type of each member. The
        // comma fold runs in table order, which keeps the sequence of draws defined. Sub-messages
        // come back here through the optional overload.
        std::apply(
            [&](const auto&... f) {
                ((coin() ? fill(m.*(f.member)) : void()), ...);
            },
            zp::MessageInfo<M>::FIELDS);
    }
};

// Fills, encodes and decodes 300 messages of one type with a single running generator. A failed
// ASSERT leaves this function but not the calling test, so the types after it are still tried.
template <zp::Message T>
void round_trip_random(std::uint32_t seed) {
    Filler filler{std::mt19937(seed)};
    for (int i = 0; i < 300; ++i) {
        T message;
        filler.fill_message(message);
        const auto bytes = zp::encode_to_vec(message);
        ASSERT_EQ(zp::encoded_len(message), bytes.size()) << zp::MessageInfo<T>::NAME;
        auto back = zp::decode<T>(bytes);
        ASSERT_TRUE(back.ok()) << zp::MessageInfo<T>::NAME << ": " << back.error().description;
        // -0.0 is not written and comes back as 0.0; compare the canonical bytes instead.
        ASSERT_EQ(zp::encode_to_vec(back.value()), bytes) << zp::MessageInfo<T>::NAME;
        // Every proper prefix of a message that ends in a sub-message or scalar cut short fails
        // cleanly or decodes; it never reads outside the input (checked by the sanitizers).
        for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
            (void)zp::decode<T>(std::span(bytes.data(), cut));
        }
    }
}

}  // namespace

TEST(SchemaCodec, RandomMessagesRoundTrip) {
// The seed is the hash of the type's name, so the types get sequences of their own. std::hash is
// free to differ between standard libraries, and the messages with it.
#define ZE_ROUND_TRIP(T) round_trip_random<T>(static_cast<std::uint32_t>(std::hash<std::string_view>{}(#T)));
    ZE_EEG_CAP_PROTO_MESSAGES(ZE_ROUND_TRIP)
#undef ZE_ROUND_TRIP
}

// Byte fields decoded as views refer into the payload; a copy of the message owns its bytes, and
// a change to a view never writes through to the payload.
TEST(SchemaDecode, ByteFieldsAsViewsIntoThePayload) {
    EegData data;
    data.sample_1.emplace(EegSample{7, zp::Bytes{1, 2, 3}});
    // An empty byte field in a present sample, next to a filled one, has to come through the view
    // mode as well.
    data.sample_2.emplace(EegSample{8, zp::Bytes{}});
    MainApp m;
    m.eeg.emplace().data = data;
    m.device_info.emplace().mac = zp::Bytes{0xAA, 0xBB};
    // Must stay alive and unchanged in place as long as viewed or moved still refers to it.
    const std::vector<std::uint8_t> payload = zp::encode_to_vec(m);

    MainApp viewed;
    // The result converts to false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(zp::decode_into(viewed, payload, zp::ByteFields::View));
    EXPECT_EQ(viewed, m);
    const zp::Bytes& b1 = viewed.eeg->data->sample_1->data;
    EXPECT_TRUE(b1.is_view());
    // The address range shows that the view lies within the payload itself; equal content alone
    // would also fit a copy.
    EXPECT_GE(b1.data(), payload.data());
    EXPECT_LE(b1.data() + b1.size(), payload.data() + payload.size());
    EXPECT_TRUE(viewed.device_info->mac.is_view());

    MainApp copied = viewed;
    EXPECT_EQ(copied, m);
    EXPECT_FALSE(copied.eeg->data->sample_1->data.is_view());
    // Equal content at another address: the copy has a buffer of its own and does not depend on
    // the payload.
    EXPECT_NE(copied.eeg->data->sample_1->data.data(), b1.data());

    // Moving, unlike copying, hands the view on, so the moved value still depends on the payload.
    zp::Bytes moved = std::move(viewed.eeg->data->sample_1->data);
    EXPECT_TRUE(moved.is_view());
    EXPECT_EQ(moved, (zp::Bytes{1, 2, 3}));
    const std::vector<std::uint8_t> before = payload;
    // Writing and appending turn the view into owned bytes: {1, 2, 3} becomes {9, 2, 3, 4}, while
    // the payload still equals the copy taken just before.
    moved[0] = 9;
    moved.push_back(4);
    EXPECT_FALSE(moved.is_view());
    EXPECT_EQ(moved, (zp::Bytes{9, 2, 3, 4}));
    EXPECT_EQ(payload, before);

    MainApp owned;
    // With Copy the fields own their bytes from the start, and the message equals the original
    // just as in view mode.
    ASSERT_FALSE(zp::decode_into(owned, payload, zp::ByteFields::Copy));
    EXPECT_FALSE(owned.eeg->data->sample_1->data.is_view());
    EXPECT_EQ(owned, m);
}
