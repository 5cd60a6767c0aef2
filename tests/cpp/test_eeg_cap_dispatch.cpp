/*
 * Sends device messages to the eeg_cap dispatcher and checks where each one ends up: the EEG or
 * IMU buffer, the impedance handler or the JSON sink. Some tests call dispatch_message directly;
 * others push framed bytes through a MessageParser, whose channel a dispatch task reads. The
 * dispatcher's buffers, configuration and callbacks outlive a test, so the fixture resets them
 * before each one. delivered() and the log capture hand over what came since the last look and
 * empty themselves, so the order of the checks matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "buffer_rows.hpp"
#include "eeg_cap/data.hpp"
#include "eeg_cap/dispatch.hpp"
#include "proto/schema/codec.hpp"
#include "proto/msg_parser.hpp"
#include "frame_forge.hpp"
#include "record_capture.hpp"

namespace ec = ze_zidev_ivo::eeg_cap;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;
namespace zp = ze_zidev_ivo::proto;
using ze_test::RecordCapture;

namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::eeg_cap::data";

std::mutex SINK_MUTEX;
std::vector<std::string> DELIVERED;
// What sink_is_set answers; false plays the case of no registered callback.
std::atomic<bool> SINK_SET{true};

bool sink_is_set() noexcept { return SINK_SET.load(); }
void sink_deliver(std::string_view json) noexcept {
    std::lock_guard lock(SINK_MUTEX);
    DELIVERED.emplace_back(json);
}
// Swaps in an empty list under the lock, so a message is returned once and none is lost between
// reading and clearing.
std::vector<std::string> delivered() {
    std::lock_guard lock(SINK_MUTEX);
    return std::exchange(DELIVERED, {});
}

// Needs no lock: the lead-off data in these tests is dispatched directly on the test's thread.
std::vector<ecp::EegData> IMPEDANCE;
void impedance(const ecp::EegData& d) { IMPEDANCE.push_back(d); }

std::vector<std::uint8_t> packet(std::uint8_t fill) { return std::vector<std::uint8_t>(108, fill); }

// Takes at most four stamps, one per sample slot in order; the other slots stay empty. Chip 0 is
// ordinary data for the EEG buffer, while a chip such as 3 sends the data to the impedance
// handler. The stamp's low byte fills the packet, so stamp 300 gives bytes of 44.
ecp::MainApp eeg_main(std::initializer_list<std::uint32_t> stamps, std::int32_t chip = 0) {
    ecp::MainApp m;
    m.msg_id = 1;
    ecp::EegData data;
    data.lead_off_chip = chip;
    std::optional<ecp::EegSample>* slots[] = {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4};
    std::size_t i = 0;
    for (std::uint32_t s : stamps) {
        *slots[i++] = ecp::EegSample{s, packet(static_cast<std::uint8_t>(s))};
    }
    m.eeg = ecp::EegAcqResponse{.data = data};
    return m;
}

zp::ParsedMessage parsed(auto message) { return zp::ParsedMessage{std::move(message)}; }

// A Zorven frame of a MainApp from MCU to APP.
std::vector<std::uint8_t> frame(const ecp::MainApp& m) {
    return ze_test::forge_frame(zp::MsgType::Zorven, zp::encode_to_vec(m));
}

// Sets the flag once the awaited task has returned, which makes its end visible from outside. The
// receiver is taken by value and lives in the coroutine's frame; the flag is a reference and must
// outlive the run.
asio::awaitable<void> run_to_end(zp::MessageReceiver receiver, std::atomic<bool>& ended) {
    co_await ec::message_dispatch_task(std::move(receiver));
    ended = true;
}

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        ec::set_msg_resp_sink({&sink_is_set, &sink_deliver});
        ec::set_impedance_handler(&impedance);
        SINK_SET = true;
        ec::set_eeg_buffer_len(ec::DEFAULT_BUFFER_LEN);
        ec::set_imu_buffer_len(ec::DEFAULT_BUFFER_LEN);
        // Back to the default codes, or a configuration left by an earlier test could equal the
        // one sent and count as no change.
        ec::update_eeg_config({});
        ec::clear_eeg_buffer();
        ec::clear_imu_buffer();
        delivered();
        IMPEDANCE.clear();
        // Comes last, so that records written by the resets above are dropped too.
        capture.take();
    }
    RecordCapture capture;
};

}  // namespace

TEST_F(Dispatch, Routes) {
    ecp::AppMain app_main;
    app_main.msg_id = 3;
    ec::dispatch_message(parsed(app_main));
    ecp::BleApp ble_app;
    ble_app.msg_id = 4;
    ec::dispatch_message(parsed(ble_app));
    ec::dispatch_message(parsed(ecp::AppBle{}));
    EXPECT_EQ(delivered(), (std::vector<std::string>{R"({"App2Mcu":{"msgId":3}})", R"({"Ble2App":{"msgId":4}})",
                                                      R"({"App2Ble":{}})"}));
    const auto records = capture.lines(TARGET);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].rfind("INFO Received message: App2Mcu(AppMain { msg_id: 3,", 0), 0u) << records[0];

    // MainApp: IMU data is stored, anything else without eeg reaches msg_resp without a record.
    ecp::MainApp imu;
    imu.imu = ecp::ImuAcqResponse{.data = ecp::ImuData{.timestamp = 9}};
    ec::dispatch_message(parsed(imu));
    ecp::MainApp imu_config_only;
    imu_config_only.imu = ecp::ImuAcqResponse{.config = ecp::ImuConfig{}};
    ec::dispatch_message(parsed(imu_config_only));
    ec::dispatch_message(parsed(ecp::MainApp{}));
    EXPECT_EQ(delivered(), (std::vector<std::string>{R"({"Mcu2App":{"imu":{"config":{}}}})", R"({"Mcu2App":{}})"}));
    EXPECT_EQ(ze_test::imu_rows(10, true), (std::vector<std::vector<double>>{{9.0}}));
    EXPECT_TRUE(capture.lines(TARGET).empty());

    // EEG data is stored; lead-off data goes to the impedance computation; the imu part is ignored.
    ecp::MainApp both = eeg_main({1, 2});
    both.imu = ecp::ImuAcqResponse{.data = ecp::ImuData{.timestamp = 5}};
    ec::dispatch_message(parsed(both));
    ec::dispatch_message(parsed(eeg_main({7, 8}, 3)));
    EXPECT_TRUE(delivered().empty());
    // Still the two samples of the first message: stamps 7 and 8 went to the impedance handler.
    EXPECT_EQ(ec::eeg_buffer_size(), 2u);
    EXPECT_EQ(ec::imu_buffer_size(), 0u);
    ASSERT_EQ(IMPEDANCE.size(), 1u);
    EXPECT_EQ(IMPEDANCE[0].lead_off_chip, 3);

    // eeg without data: reaches msg_resp whole, with its imu part.
    ecp::MainApp eeg_mode;
    eeg_mode.eeg = ecp::EegAcqResponse{.mode = 2};
    eeg_mode.imu = ecp::ImuAcqResponse{.data = ecp::ImuData{.timestamp = 5}};
    ec::dispatch_message(parsed(eeg_mode));
    EXPECT_EQ(delivered(),
              (std::vector<std::string>{R"({"Mcu2App":{"eeg":{"mode":"EEG_MODE_LEAD_OFF"},"imu":{"data":{"timestamp":5}}}})"}));
    EXPECT_EQ(ec::imu_buffer_size(), 0u);
}

TEST_F(Dispatch, ConfigUpdate) {
    // Two samples to lose: the changed configuration in the reply must empty the buffer.
    ec::dispatch_message(parsed(eeg_main({1, 2})));
    ecp::MainApp reply;
    reply.eeg = ecp::EegAcqResponse{.config = ecp::EegConfig{1, 7, 1}};
    ec::dispatch_message(parsed(reply));
    EXPECT_EQ(ec::eeg_buffer_size(), 0u);
    EXPECT_EQ(ec::eeg_config(), (ec::EegConfigCodes{1, 7, 1}));
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_EQ(capture.lines(TARGET),
              (std::vector<std::string>{
                  R"(INFO Updated eeg config: "{\"freq\":\"EEG_SR_250Hz\",\"gain\":\"EEG_GAIN_24\",\"source\":\"NORMAL\"}")"}));

    // The same configuration with data: buffer kept, the data stored, nothing delivered.
    ecp::MainApp same = eeg_main({3, 4});
    same.eeg->config = ecp::EegConfig{1, 7, 1};
    // One sample before and two with the repeated configuration make 3; had the buffer been
    // emptied, 2 would remain.
    ec::dispatch_message(parsed(eeg_main({2})));
    ec::dispatch_message(parsed(same));
    EXPECT_EQ(ec::eeg_buffer_size(), 3u);
    EXPECT_TRUE(capture.lines(TARGET).empty());

    // A code without a name: stored and the buffer emptied, but no record.
    ecp::MainApp odd = eeg_main({9});
    odd.eeg->config = ecp::EegConfig{1, 7, 42};
    ec::dispatch_message(parsed(odd));
    EXPECT_EQ(ec::eeg_config(), (ec::EegConfigCodes{1, 7, 42}));
    // The three older samples are gone, and stamp 9 is kept because its data is stored after the
    // emptying.
    EXPECT_EQ(ec::eeg_buffer_size(), 1u);
    EXPECT_TRUE(capture.lines(TARGET).empty());
}

TEST_F(Dispatch, JsonFailureAndNoCallback) {
    ecp::MainApp bad;
    // An err code without a name makes the JSON conversion fail, so nothing is delivered and one
    // error record names the value.
    bad.err = 4;
    ec::dispatch_message(parsed(bad));
    EXPECT_TRUE(delivered().empty());
    const auto records = capture.lines(TARGET);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("ERROR ", 0), 0u);
    EXPECT_NE(records[0].find("Invalid variant 4"), std::string::npos);

    SINK_SET = false;
    ec::dispatch_message(parsed(bad));
    ec::dispatch_message(parsed(ecp::MainApp{}));
    EXPECT_TRUE(delivered().empty());
    // No callback: no JSON is built, so not even the failure is reported.
    EXPECT_TRUE(capture.lines(TARGET).empty());
}

TEST_F(Dispatch, TaskReadsTheChannelUntilItCloses) {
    asio::io_context io;
    std::atomic<bool> ended{false};
    {
        zp::MessageParser parser("dev-1", zp::MsgType::Zorven);
        // Subscribed here, before anything is fed: the task sees every message.
        asio::co_spawn(io, run_to_end(parser.subscribe(), ended), asio::detached);
        std::thread worker([&] { io.run(); });
        std::vector<std::uint8_t> bytes;
        // 100 frames of four samples, stamped 0 to 399 without a gap, joined into one byte stream.
        for (std::uint32_t s = 0; s < 400; s += 4) {
            const auto f = frame(eeg_main({s, s + 1, s + 2, s + 3}));
            bytes.insert(bytes.end(), f.begin(), f.end());
        }
        // Pieces of 333 bytes ignore the frame borders, so the parser has to join frames from
        // several calls. The last piece holds what is left.
        for (std::size_t i = 0; i < bytes.size(); i += 333) {
            parser.receive_data(std::span(bytes).subspan(i, std::min<std::size_t>(333, bytes.size() - i)));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Storing happens on the worker thread, so poll; the deadline turns a stalled task into a
        // failed check instead of an endless wait.
        while (ec::eeg_buffer_size() < 400 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(ec::eeg_buffer_size(), 400u);
        EXPECT_FALSE(ended);
        // Dropping the parser (every sending end) ends the task.
        { auto gone = std::move(parser); }
        // io.run() returns once the coroutine is done and no work is left, so after the join the
        // flag has its final value.
        worker.join();
    }
    EXPECT_TRUE(ended);
    const auto rows = ze_test::eeg_rows(1000, true);
    ASSERT_EQ(rows.size(), 400u);
    // Row i carries stamp i: no sample was lost, doubled or reordered.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], static_cast<double>(i));
    }
    EXPECT_TRUE(capture.lines(TARGET).empty());
}

TEST_F(Dispatch, LagIsReportedAndTheTaskGoesOn) {
    asio::io_context io;
    std::optional<zp::MessageParser> parser;
    parser.emplace("dev-1", zp::MsgType::Zorven);
    std::vector<std::uint8_t> bytes;
    const std::size_t total = zp::MessageParser::MESSAGE_CHANNEL_CAPACITY + 10;
    for (std::size_t i = 0; i < total; ++i) {
        const auto f = frame(eeg_main({static_cast<std::uint32_t>(i)}));
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    // Subscribing before the feeding makes the overwritten messages count as missed by this
    // receiver.
    auto receiver = parser->subscribe();
    // Everything is published before the task reads: it falls 10 behind.
    for (std::size_t i = 0; i < bytes.size(); i += 4096) {
        parser->receive_data(std::span(bytes).subspan(i, std::min<std::size_t>(4096, bytes.size() - i)));
    }
    // Closing the channel lets the task end after the messages still held; otherwise io.run()
    // below would not return.
    parser.reset();
    // Keeps the buffer's own limit out of the count: with one sample per message, its size equals
    // the number of messages read.
    ec::set_eeg_buffer_len(100000);
    asio::co_spawn(io, ec::message_dispatch_task(std::move(receiver)), asio::detached);
    io.run();
    EXPECT_EQ(ec::eeg_buffer_size(), zp::MessageParser::MESSAGE_CHANNEL_CAPACITY);
    const auto records = capture.lines(TARGET);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0], "ERROR Message stream lagged behind, 10 messages skipped");
    const auto rows = ze_test::eeg_rows(1, false);
    EXPECT_EQ(rows.at(0).at(0), static_cast<double>(total - 1));
}

// One dispatch task per channel, however often it is started and whether or not the first task
// has run yet: every message is stored once. Another parser's channel gets a task of its own.
TEST_F(Dispatch, OneTaskPerChannel) {
    ze_zidev_ivo::runtime::Runtime runtime(2);
    zp::MessageParser parser("dev-1", zp::MsgType::Zorven);
    // A copy of a parser shares its channel, so a start on the copy is refused like a second start
    // on the original.
    const zp::MessageParser copy(parser);
    zp::MessageParser other("dev-2", zp::MsgType::Zorven);
    EXPECT_TRUE(ec::start_message_dispatch(runtime, parser));
    EXPECT_FALSE(ec::start_message_dispatch(runtime, parser));
    EXPECT_FALSE(ec::start_message_dispatch(runtime, copy));
    EXPECT_TRUE(ec::start_message_dispatch(runtime, other));
    EXPECT_FALSE(ec::start_message_dispatch(runtime, other));

    // Waits until n samples are stored, then a little longer: a second task on the channel would
    // store them again and push the returned size above n.
    const auto stored = [](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ec::eeg_buffer_size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a surplus task
        return ec::eeg_buffer_size();
    };
    parser.receive_data(frame(eeg_main({0, 1, 2, 3})));
    EXPECT_EQ(stored(4), 4u);
    // Fed after the first four are stored, because two tasks give no order between their channels
    // and the rows are compared in order.
    other.receive_data(frame(eeg_main({4, 5, 6, 7})));
    EXPECT_EQ(stored(8), 8u);
    EXPECT_FALSE(ec::start_message_dispatch(runtime, parser));
    const auto rows = ze_test::eeg_rows(100, true);
    ASSERT_EQ(rows.size(), 8u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], static_cast<double>(i));
    }
    EXPECT_TRUE(capture.lines(TARGET).empty());
}
