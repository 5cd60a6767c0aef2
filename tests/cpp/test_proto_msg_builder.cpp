/*
 * Turns requests into wire frames and checks the bytes, the message ids and the log records that
 * result. A request is filled in, gets its id, is serialised and then wrapped by one shared
 * builder, which adds prefix, length, module bytes and CRC; expected frames come either from
 * literal bytes or from the independent forge_frame helper. The builder and the id counter are
 * shared by the whole process, so the test of the builder's creation has to run before anything
 * else uses it. Tests that depend on ids either store a start value in the counter or first read
 * where it stands.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "frame_forge.hpp"
#include "proto/schema/codec.hpp"
#include "proto/eeg_cap/ble_requests.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "record_capture.hpp"

namespace zp = ze_zidev_ivo::proto;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;
using ze_test::RecordCapture;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Records of the encode functions carry this target, while the builder's own records use a shorter
// one, so the two can be read apart.
constexpr std::string_view ENCODE_TARGET = "ze_zidev_ivo::proto::eeg_cap::msg_builder::eeg_cap_msg_builder";

// Copies the half-open range [from, to); the caller must keep to within the size, as nothing is
// checked here.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Reads two-digit hex bytes with one separator between them, hence the step of 3. For "08 01" (5
// characters) i takes 0 and 3 and stops at 6; the bound i + 1 admits the last pair, which has no
// separator behind it.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
        unsigned v = 0;
        // The pair is copied into a std::string because sscanf needs a terminating NUL, which a
        // string_view slice does not have.
        std::sscanf(std::string(text.substr(i, 2)).c_str(), "%x", &v);
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

}  // namespace

// First in this file: the builder is created on first use, once, with its record.
TEST(FramesBuilder, BuilderIsCreatedOnceWithItsRecord) {
    // The capture has to exist before the threads start, or the creation record would be gone by
    // the time it is looked for.
    RecordCapture capture;
    std::vector<std::thread> threads;
    // Four threads race for the first call; exactly one record afterwards shows that a single
    // creation took place.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] { (void)zp::eeg_cap_msg_builder(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(capture.lines("ze_zidev_ivo::proto::msg_builder"),
              std::vector<std::string>{"DEBUG BuilderType: Zorven, Project ID: 0xb, Header version: 2, header_prefix: [75, 76, 86, 82, 2, 11]"});
    const auto& b = zp::eeg_cap_msg_builder();
    // The same six values as in the record: four letters, header version 2 and project id 0xb,
    // which is 11.
    EXPECT_EQ(b.header_prefix, (Bytes{'K', 'L', 'V', 'R', 2, 11}));
    EXPECT_EQ(b.reserved_byte, 0);
    EXPECT_TRUE(capture.take().empty());
}

// The builder takes only the destination from its caller; the source module in the resulting
// frames is 2, which is why forge_frame is given 2 each time.
TEST(FramesBuilder, FrameBytes) {
    const auto& b = zp::eeg_cap_msg_builder();
    struct Case {
        Bytes payload;
        std::uint8_t destination;
        Bytes frame;
    };
    const Case cases[] = {
        {{}, 0, ze_test::forge_frame(zp::MsgType::Zorven, Bytes{}, 2, 0)},
        {{0x08, 0x01}, 1, ze_test::forge_frame(zp::MsgType::Zorven, Bytes{0x08, 0x01}, 2, 1)},
    };
    for (const auto& c : cases) {
        auto f = zp::build_frame(b, c.payload, c.destination);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f.value(), c.frame);
    }
    // An empty payload leaves the fixed cost of a frame: 6 prefix bytes, 2 length bytes, source,
    // destination, a reserved byte and 2 CRC bytes make 13.
    EXPECT_EQ(zp::build_frame(b, {}, 0).value().size(), 13u);
}

TEST(FramesBuilder, OversizedPayloadIsRefused) {
    RecordCapture capture;
    const auto& b = zp::eeg_cap_msg_builder();
    // 65535 is the largest value the two length bytes can hold, so one byte more has to be refused
    // instead of wrapping to a length of 0.
    EXPECT_TRUE(zp::build_frame(b, Bytes(65535, 0), 0).ok());
    auto f = zp::build_frame(b, Bytes(65536, 0), 0);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), zp::PayloadTooLong{65536});
    EXPECT_EQ(capture.lines("ze_zidev_ivo::proto::msg_builder"),
              std::vector<std::string>{"ERROR Payload of 65536 bytes does not fit in a frame (at most 65535)"});

    // The refusal also reaches callers of the encode functions: the serialised request is longer
    // than its 70000-character model, so they get an error and no frame.
    ecp::AppBle req;
    req.device_info.emplace().model = std::string(70000, 'm');
    EXPECT_FALSE(zp::eeg_cap::encode_app_to_ble(req).ok());
}

TEST(FramesBuilder, EncodeAppToMcuExample) {
    RecordCapture capture;
    ecp::AppMain m;
    m.msg_id = 1;
    auto& eeg = m.eeg.emplace();
    eeg.enable = ecp::BoolValue{true};
    eeg.mode = 1;
    auto r = zp::eeg_cap::encode_app_to_mcu(m);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().msg_id, 1u);
    // After the six prefix bytes come 0A 00, the payload length 10 with the low byte first, then
    // source 2, destination 0 and the reserved 0. In the payload 08 01 is msg_id 1, 1A 06 opens
    // eeg, 32 02 08 01 is enable set to true and 38 01 is mode 1. E4 E2 is the CRC, low byte
    // first.
    EXPECT_EQ(r.value().frame, (Bytes{0x4B, 0x4C, 0x56, 0x52, 0x02, 0x0B, 0x0A, 0x00, 0x02, 0x00, 0x00, 0x08, 0x01,
                                      0x1A, 0x06, 0x32, 0x02, 0x08, 0x01, 0x38, 0x01, 0xE4, 0xE2}));
    // The record shows the JSON as a quoted string, so its inner quotes appear escaped.
    EXPECT_EQ(capture.lines(ENCODE_TARGET),
              std::vector<std::string>{R"(INFO encode_app_to_mcu: "{\"msgId\":1,\"eeg\":{\"enable\":{\"value\":true},\"mode\":\"EEG_MODE_NORMAL\"}}")"});
}

TEST(FramesBuilder, NoJsonIsBuiltWithInfoFilteredOut) {
    RecordCapture capture;
    // At Warn the encoder's Info record is dropped, yet the request must still be encoded.
    ze_zidev_ivo::base::set_max_level(ze_zidev_ivo::base::Level::Warn);
    ecp::AppMain m;
    m.msg_id = 3;
    EXPECT_TRUE(zp::eeg_cap::encode_app_to_mcu(m).ok());
    EXPECT_TRUE(capture.take().empty());
}

TEST(FramesBuilder, EncodeAppToBleHidesThePasswordInTheRecordOnly) {
    RecordCapture capture;
    ecp::AppBle m;
    m.msg_id = 4;
    auto& wpa = m.wifi_config.emplace().wpa_config.emplace();
    wpa.ssid = "home";
    wpa.password = "s3cret";
    auto r = zp::eeg_cap::encode_app_to_ble(m);
    ASSERT_TRUE(r.ok());
    const Bytes& f = r.value().frame;
    // Source 2, destination 1 and the reserved byte: the destination is what sets a BLE request
    // apart from an MCU one in the header.
    EXPECT_EQ(slice(f, 8, 11), (Bytes{0x02, 0x01, 0x00}));
    // Built from a byte range, so zero bytes in the header do not cut the text short before the
    // search reaches the payload.
    const std::string text(f.begin(), f.end());
    EXPECT_NE(text.find("s3cret"), std::string::npos);

    const auto lines = capture.lines(ENCODE_TARGET);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("INFO encode_app_to_ble: \"{", 0), 0u);
    EXPECT_NE(lines[0].find("home"), std::string::npos);
    EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
    // The key is missing as well as the value, so the record does not even tell that a password
    // was set.
    EXPECT_EQ(lines[0].find("password"), std::string::npos);

    // The frame decodes back to the request, password included.
    zp::MessageParser parser("d", zp::MsgType::Zorven);
    // The subscription must come before the data, because a receiver gets only what is published
    // after it subscribed.
    auto rx = parser.subscribe();
    parser.receive_data(f);
    auto item = rx.try_recv();
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(std::get<ecp::AppBle>(item.value()->message.message), m);
}

TEST(FramesBuilder, LeadOffCheckFramesInAFreshProcess) {
    // A fixed start value makes the ids, and with them the literal CRC bytes below, the same
    // whatever ran before.
    zp::MSG_ID_COUNTER.store(1);
    auto r = zp::eeg_cap::encode_leadoff_check(1, 3, 1);
    ASSERT_TRUE(r.ok());
    // One call makes two frames and takes two ids; the id returned is that of the second.
    EXPECT_EQ(r.value().msg_id, 2u);
    // The first frame, id 1, holds only 32 00, an enable message that is present but false. The
    // second, id 2, has 08 01 10 03 18 01 for the arguments 1, 3, 1 plus a fixed 28 01, then
    // enable true and mode 2. Both go out in one buffer in this order.
    const Bytes first{0x4B, 0x4C, 0x56, 0x52, 0x02, 0x0B, 0x06, 0x00, 0x02, 0x00, 0x00,
                      0x08, 0x01, 0x1A, 0x02, 0x32, 0x00, 0xED, 0x8E};
    const Bytes second{0x4B, 0x4C, 0x56, 0x52, 0x02, 0x0B, 0x14, 0x00, 0x02, 0x00, 0x00, 0x08, 0x02, 0x1A,
                       0x10, 0x1A, 0x08, 0x08, 0x01, 0x10, 0x03, 0x18, 0x01, 0x28, 0x01, 0x32, 0x02, 0x08,
                       0x01, 0x38, 0x02, 0xE2, 0x6C};
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(r.value().frame, both);
    EXPECT_EQ(zp::next_msg_id(), 3u);
}

TEST(FramesBuilder, MessageIdCounterWraps) {
    zp::MSG_ID_COUNTER.store(1);
    EXPECT_EQ(zp::next_msg_id(), 1u);
    EXPECT_EQ(zp::next_msg_id(), 2u);
    // The counter hands out its value and then steps on, so the largest 32-bit id is still used
    // and is followed by 0, which is not skipped.
    zp::MSG_ID_COUNTER.store(4294967295u);
    EXPECT_EQ(zp::next_msg_id(), 4294967295u);
    EXPECT_EQ(zp::next_msg_id(), 0u);
    EXPECT_EQ(zp::next_msg_id(), 1u);

    // Concurrent takers never share an id.
    zp::MSG_ID_COUNTER.store(1);
    constexpr int PER_THREAD = 10000;
    std::vector<std::vector<std::uint32_t>> got(4);
    std::vector<std::thread> threads;
    // Each thread fills its own vector, so the id counter is the only thing they share. The outer
    // vector already has its four elements, which keeps the captured references valid.
    for (auto& g : got) {
        threads.emplace_back([&g] {
            for (int i = 0; i < PER_THREAD; ++i) {
                g.push_back(zp::next_msg_id());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::vector<std::uint32_t> all;
    for (auto& g : got) {
        all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    // No duplicates among 40000 sorted ids, with 1 in front and 40000 at the back, means that none
    // was skipped either.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), 1u);
    EXPECT_EQ(all.back(), 4u * PER_THREAD);
}

// The payloads of the nine requests with id 1, as python3-protobuf serialises the same messages.
TEST(RequestBuilders, PayloadsOfTheNineRequests) {
    using ecp::EegSampleRate, ecp::EegSignalGain, ecp::EegSignalSource, ecp::ImuSampleRate;
    namespace ze = zp::eeg_cap;
    // Flags show up as small nested messages: in get_eeg_config, 22, 2a and 42 each open a
    // two-byte 08 01. An empty one such as 32 00 still counts as present and means false. In
    // set_eeg_config, 08 02 10 07 18 01 are the codes of rate, gain and source.
    const struct {
        const char* name;
        ecp::AppMain message;
        const char* payload;
    } cases[] = {
        {"device_info", ze::device_info_request(), "08 01 32 02 08 01"},
        {"get_eeg_config", ze::get_eeg_config_request(), "08 01 1a 0c 22 02 08 01 2a 02 08 01 42 02 08 01"},
        {"set_eeg_config",
         ze::set_eeg_config_request(EegSampleRate::EegSr500hz, EegSignalGain::EegGain24, EegSignalSource::Normal),
         "08 01 1a 0a 12 06 08 02 10 07 18 01 32 00"},
        {"start_eeg_stream", ze::start_eeg_stream_request(), "08 01 1a 06 32 02 08 01 38 01"},
        {"stop_eeg_stream", ze::stop_eeg_stream_request(), "08 01 1a 02 32 00"},
        {"get_imu_config", ze::get_imu_config_request(), "08 01 22 04 1a 02 08 01"},
        {"set_imu_config", ze::set_imu_config_request(ImuSampleRate::ImuSr100hz), "08 01 22 04 12 02 08 02"},
        {"start_imu_stream", ze::start_imu_stream_request(), "08 01 22 04 22 02 08 01"},
        {"stop_imu_stream", ze::stop_imu_stream_request(), "08 01 22 02 22 00"},
    };
    for (const auto& c : cases) {
        // The request functions leave the id at 0, since it is given only on encoding. A zero id
        // is not written to the wire, so the copy gets 1 to produce the leading 08 01.
        EXPECT_EQ(c.message.msg_id, 0u) << c.name;
        ecp::AppMain m = c.message;
        m.msg_id = 1;
        EXPECT_EQ(zp::encode_to_vec(m), hex(c.payload)) << c.name;
    }
}

TEST(RequestBuilders, EncodeRequestTakesTheNextId) {
    // Reading the counter uses up an id, so the next request gets one more. This keeps the test
    // independent of where earlier tests left the counter.
    const std::uint32_t first = zp::next_msg_id() + 1;
    auto a = zp::eeg_cap::encode_request(zp::eeg_cap::device_info_request());
    auto b = zp::eeg_cap::encode_request(zp::eeg_cap::stop_eeg_stream_request());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value().msg_id, first);
    EXPECT_EQ(b.value().msg_id, first + 1);
    // The frame carries the id it returns.
    ze_zidev_ivo::eeg_cap_proto::AppMain sent = zp::eeg_cap::stop_eeg_stream_request();
    // The same request with the returned id filled in must give the same frame, which ties the
    // result's msg_id to the bytes sent.
    sent.msg_id = first + 1;
    EXPECT_EQ(b.value().frame, ze_test::forge_frame(zp::MsgType::Zorven, zp::encode_to_vec(sent), 2, 0));
}

// Both links take their ids from one sequence on one path; each request keeps its own encoder's
// record and destination.
TEST(RequestBuilders, EncodeRequestOfEitherLinkSharesTheIds) {
    RecordCapture capture;
    const std::uint32_t first = zp::next_msg_id() + 1;
    auto tcp = zp::eeg_cap::encode_request(zp::eeg_cap::stop_eeg_stream_request());
    auto ble = zp::eeg_cap::encode_ble_request(zp::eeg_cap::wifi_status_request());
    auto again = zp::eeg_cap::encode_request(zp::eeg_cap::device_info_request());
    ASSERT_TRUE(tcp.ok() && ble.ok() && again.ok());
    EXPECT_EQ(std::vector<std::uint32_t>({tcp.value().msg_id, ble.value().msg_id, again.value().msg_id}),
              std::vector<std::uint32_t>({first, first + 1, first + 2}));
    ecp::AppBle sent = zp::eeg_cap::wifi_status_request();
    sent.msg_id = first + 1;
    // The last argument is the destination: 1 for the BLE request here, and 0 for the MCU request
    // checked next.
    EXPECT_EQ(ble.value().frame, ze_test::forge_frame(zp::MsgType::Zorven, zp::encode_to_vec(sent), 2, 1));
    EXPECT_EQ(slice(tcp.value().frame, 8, 11), (Bytes{0x02, 0x00, 0x00}));
    // The records come in call order, so their prefixes show which encoder handled each request.
    const auto lines = capture.lines(ENCODE_TARGET);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("INFO encode_app_to_mcu: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("INFO encode_app_to_ble: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("INFO encode_app_to_mcu: ", 0), 0u) << lines[2];
}
