// The TCP device link against loopback servers: call order is wire order, one receive task per
// message channel whatever the connects, the parser hand-over with the carried cut frame,
// reconnects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <numeric>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "eeg_cap/tcp_link.hpp"
#include "frame_forge.hpp"
#include "loopback.hpp"
#include "proto/schema/codec.hpp"
#include "record_capture.hpp"
#include "runtime/runtime.hpp"
#include "shared_runtime_exit.hpp"

namespace ec = ze_zidev_ivo::eeg_cap;
namespace rt = ze_zidev_ivo::runtime;
namespace zp = ze_zidev_ivo::proto;
namespace zu = ze_zidev_ivo::utils;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;
using Bytes = std::vector<std::uint8_t>;
using ze_test::Listener;
using ze_test::run;

namespace {

// A frame of a MainApp with this id, MCU to APP.
Bytes reply(std::uint32_t msg_id) {
    ecp::MainApp m;
    m.msg_id = msg_id;
    return ze_test::forge_frame(zp::MsgType::Zorven, zp::encode_to_vec(m));
}

// The ids of the next `n` messages the parser's channel publishes (bounded).
std::vector<std::uint32_t> next_ids(rt::Runtime& runtime, zp::MessageReceiver& rx, std::size_t n) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < n; ++i) {
        auto item = run(runtime, [](zp::MessageReceiver& r) -> asio::awaitable<std::optional<std::uint32_t>> {
            auto got = co_await r.recv();
            if (!got.ok()) {
                co_return std::nullopt;
            }
            co_return std::get<ecp::MainApp>(got.value()->message.message).msg_id;
        }(rx));
        if (!item) {
            ADD_FAILURE() << "message channel failed after " << ids.size();
            break;
        }
        ids.push_back(*item);
    }
    return ids;
}

// Nothing more published within a short time.
bool quiet(rt::Runtime& runtime, zp::MessageReceiver& rx) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)runtime;
    return rx.try_recv().error() == rt::RecvError{rt::RecvError::Empty};
}

zu::TcpResult connect(rt::Runtime& runtime, const std::shared_ptr<ec::TcpLink>& link, const zp::MessageParser& p) {
    return run(runtime, link->connect(link->queue(), zp::MessageParser(p)));
}

// The next request frame the peer receives, frame by frame (header, payload, CRC), decoded as
// what the cap receives.
std::optional<ecp::AppMain> read_request(ze_test::Peer& peer) {
    const Bytes head = peer.read_exact(11);
    if (head.size() != 11) {
        return std::nullopt;
    }
    EXPECT_EQ(Bytes(head.begin(), head.begin() + 6), (Bytes{'K', 'L', 'V', 'R', 2, 11}));
    EXPECT_EQ(head[8], 2);  // APP
    EXPECT_EQ(head[9], 0);  // to MCU
    const Bytes payload = peer.read_exact(head[6] | head[7] << 8);
    peer.read_exact(2);
    auto decoded = zp::decode<ecp::AppMain>(payload);
    if (!decoded.ok()) {
        ADD_FAILURE() << "undecodable request";
        return std::nullopt;
    }
    return decoded.value();
}

}  // namespace

// Sends called one after the other leave in call order, whatever order their coroutines start in.
TEST(TcpLink, FramesLeaveInCallOrder) {
    rt::Runtime runtime(4);
    Listener listener("127.0.0.1");
    auto link = ec::TcpLink::create(asio::ip::make_address("127.0.0.1"), listener.port());
    zp::MessageParser parser("dev-1", zp::MsgType::Zorven);
    auto peer = listener.accept_connected(connect(runtime, link, parser));
    ASSERT_TRUE(peer.has_value());

    constexpr std::uint32_t N = 200;
    std::vector<asio::awaitable<zu::TcpResult>> sends;
    for (std::uint32_t i = 0; i < N; ++i) {
        sends.push_back(link->send(link->queue(), i, Bytes{std::uint8_t(i), std::uint8_t(i >> 8)}));
    }
    std::vector<std::size_t> start(N);
    std::iota(start.begin(), start.end(), 0);
    std::shuffle(start.begin(), start.end(), std::mt19937(7));
    std::atomic<int> ok{0};
    for (std::size_t i : start) {
        asio::co_spawn(runtime.make_strand(),
                       [](asio::awaitable<zu::TcpResult> s, std::atomic<int>& ok) -> asio::awaitable<void> {
                           if ((co_await std::move(s)).ok()) {
                               ++ok;
                           }
                       }(std::move(sends[i]), ok),
                       asio::detached);
    }
    const Bytes wire = peer->read_exact(2 * N);
    ASSERT_EQ(wire.size(), 2 * N);
    for (std::uint32_t i = 0; i < N; ++i) {
        ASSERT_EQ(wire[2 * i] | wire[2 * i + 1] << 8, static_cast<int>(i)) << "frame " << i;
    }
    ze_test::poll_until([&] { return ok.load() >= int(N); });
    EXPECT_EQ(ok.load(), int(N));
}

// A send dropped before it runs, or cancelled while it waits, gives its place up: the next one
// goes out and nothing of the abandoned ones.
TEST(TcpLink, AbandonedSendsGiveTheirPlaceUp) {
    rt::Runtime runtime(2);
    Listener listener("127.0.0.1");
    auto link = ec::TcpLink::create(asio::ip::make_address("127.0.0.1"), listener.port());
    zp::MessageParser parser("dev-1", zp::MsgType::Zorven);
    auto peer = listener.accept_connected(connect(runtime, link, parser));
    ASSERT_TRUE(peer.has_value());

    std::optional<ec::TcpLink::Turn> hold = link->queue();  // holds the lock while the others queue
    { auto dropped = link->send(link->queue(), 1, Bytes{1}); }
    asio::cancellation_signal cancel;
    asio::co_spawn(runtime.make_strand(), ze_test::optional_of(link->send(link->queue(), 2, Bytes{2})),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    auto last = link->send(link->queue(), 3, Bytes{3});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the cancelled one is waiting
    asio::post(runtime.make_strand(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hold.reset();
    ASSERT_TRUE(run(runtime, std::move(last)).ok());
    EXPECT_EQ(peer->read_exact(1), Bytes{3});
    EXPECT_TRUE(peer->silent_for(100));
}

// Every sequence of connects leaves one receive task: each frame is published once, a frame cut
// across a later connect on a live connection is carried over, and a connect on a dead connection
// reconnects.
TEST(TcpLink, OneReceiveTaskWhateverTheConnects) {
    ze_test::RecordCapture records;
    rt::Runtime runtime(2);
    const std::uint16_t port = ze_test::free_port();
    auto link = ec::TcpLink::create(asio::ip::make_address("127.0.0.1"), port);
    zp::MessageParser parser("dev-1", zp::MsgType::Zorven);
    auto rx = parser.subscribe();

    // Refused first: its task is stopped, and the next connect starts the only one.
    auto refused = connect(runtime, link, parser);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), asio::error::connection_refused);
    Listener listener("127.0.0.1", port);
    auto peer = listener.accept_connected(connect(runtime, link, parser));
    ASSERT_TRUE(peer.has_value());
    peer->write_all(reply(10));
    EXPECT_EQ(next_ids(runtime, rx, 1), std::vector<std::uint32_t>{10});

    // A second connect on the live connection, with half a frame in the old copy's buffer.
    const Bytes cut = reply(11);
    peer->write_all(Bytes(cut.begin(), cut.begin() + 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(connect(runtime, link, parser).ok());
    EXPECT_FALSE(listener.accept(100).has_value());
    peer->write_all(Bytes(cut.begin() + 5, cut.end()));
    peer->write_all(reply(12));
    EXPECT_EQ(next_ids(runtime, rx, 2), (std::vector<std::uint32_t>{11, 12}));
    EXPECT_TRUE(quiet(runtime, rx));

    // The peer goes; a connect reconnects, and the new connection's frames are parsed once.
    peer->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto second = listener.accept_connected(connect(runtime, link, parser));
    ASSERT_TRUE(second.has_value());
    second->write_all(reply(13));
    EXPECT_EQ(next_ids(runtime, rx, 1), std::vector<std::uint32_t>{13});
    EXPECT_TRUE(quiet(runtime, rx));
    EXPECT_EQ(records.lines("ze_zidev_ivo::python::py_tcp_client"),
              (std::vector<std::string>{"DEBUG Starting receive tcp data", "DEBUG Starting receive tcp data"}));
}

// A link feeds each message channel once: a connect with a copy of a parser whose channel it feeds
// adds nothing, a parser on another channel gets a feed of its own, and a failed connect stops
// only the feed it started.
TEST(TcpLink, EachChannelFedOnce) {
    ze_test::RecordCapture records;
    rt::Runtime runtime(2);
    std::optional<Listener> listener;
    listener.emplace("127.0.0.1");
    const std::uint16_t port = listener->port();
    auto link = ec::TcpLink::create(asio::ip::make_address("127.0.0.1"), port);
    zp::MessageParser first("dev-1", zp::MsgType::Zorven);
    zp::MessageParser other("dev-2", zp::MsgType::Zorven);
    auto rx1 = first.subscribe();
    auto rx2 = other.subscribe();

    // The peer goes and nothing listens: the connect for the other channel fails, and its feed
    // with it; the first channel's feed stays for the reconnect.
    auto gone = listener->accept_connected(connect(runtime, link, first));
    ASSERT_TRUE(gone.has_value());
    gone->close();
    listener.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(connect(runtime, link, other).ok());
    listener.emplace("127.0.0.1", port);
    auto peer = listener->accept_connected(connect(runtime, link, first));
    ASSERT_TRUE(peer.has_value());
    peer->write_all(reply(20));
    EXPECT_EQ(next_ids(runtime, rx1, 1), std::vector<std::uint32_t>{20});
    EXPECT_TRUE(quiet(runtime, rx2));

    // Same channel (another copy of the first parser), then the other channel twice.
    ASSERT_TRUE(connect(runtime, link, zp::MessageParser(first)).ok());
    ASSERT_TRUE(connect(runtime, link, other).ok());
    ASSERT_TRUE(connect(runtime, link, other).ok());
    EXPECT_FALSE(listener->accept(100).has_value());
    peer->write_all(reply(21));
    peer->write_all(reply(22));
    EXPECT_EQ(next_ids(runtime, rx1, 2), (std::vector<std::uint32_t>{21, 22}));
    EXPECT_EQ(next_ids(runtime, rx2, 2), (std::vector<std::uint32_t>{21, 22}));
    EXPECT_TRUE(quiet(runtime, rx1));
    EXPECT_TRUE(quiet(runtime, rx2));
    EXPECT_EQ(records.lines("ze_zidev_ivo::python::py_tcp_client"),
              std::vector<std::string>(3, "DEBUG Starting receive tcp data"));
}

// Sends, subscriptions and connects share the queue: a stream subscribed after a connect was
// called sees every chunk of that connection.
TEST(TcpLink, SubscribeInTurn) {
    rt::Runtime runtime(2);
    Listener listener("127.0.0.1");
    auto link = ec::TcpLink::create(asio::ip::make_address("127.0.0.1"), listener.port());
    zp::MessageParser parser("dev-1", zp::MsgType::Zorven);
    auto before = run(runtime, link->subscribe(link->queue()));
    auto peer = listener.accept_connected(connect(runtime, link, parser));
    ASSERT_TRUE(peer.has_value());
    peer->write_all(Bytes{1, 2, 3});
    auto item = run(runtime, [](zu::TcpDataReceiver& r) -> asio::awaitable<Bytes> {
        auto got = co_await r.recv();
        co_return got.ok() ? *got.value() : Bytes{};
    }(before));
    EXPECT_EQ(item, (Bytes{1, 2, 3}));
    EXPECT_EQ(run(runtime, link->send(link->queue(), 9, Bytes{})).ok(), true);
}

// The next-chip sender of a lead-off check: each call sends the two-frame command (stop, then the
// chip's lead-off configuration) from a task of its own, in call order; without a connection the
// request is dropped with no record; the sender keeps its link alive after the owner let go.
TEST(TcpLink, LeadOffSenderSendsEachCommandAndDropsFailures) {
    ze_test::RecordCapture capture;
    // The link's socket lives on the run-time that runs the sender's tasks: a send may still be
    // finishing after its bytes arrived, so a run-time of the test's own would go too early.
    rt::Runtime& runtime = rt::shared();
    Listener listener("127.0.0.1");
    std::shared_ptr<ec::LeadOffConfigSender> sender;
    {
        auto link = ec::TcpLink::create(asio::ip::make_address("127.0.0.1"), listener.port());
        sender = link->lead_off_sender();
        sender->send_lead_off_config(2, 3, 1);  // no connection yet: dropped
        zp::MessageParser parser("dev-1", zp::MsgType::Zorven);
        ASSERT_TRUE(connect(runtime, link, parser).ok());
    }
    auto peer = listener.accept();
    ASSERT_TRUE(peer.has_value());
    sender->send_lead_off_config(3, 2, 4);
    sender->send_lead_off_config(4, 3, 1);

    auto next_request = [&] { return read_request(*peer); };
    std::uint32_t last_id = 0;
    for (const auto& [chip, freq, current] : {std::tuple{3, 2, 4}, std::tuple{4, 3, 1}}) {
        const auto stop = next_request();
        const auto lead_off = next_request();
        ASSERT_TRUE(stop && lead_off);
        EXPECT_EQ(stop->eeg, (ecp::EegAcqRequest{.enable = ecp::BoolValue{false}}));
        ASSERT_TRUE(lead_off->eeg && lead_off->eeg->lead_off);
        const ecp::EegLeadOffConfig& config = *lead_off->eeg->lead_off;
        EXPECT_EQ(std::tuple(config.chip, config.ac_freq, config.current, config.freq, config.gain),
                  std::tuple(chip, freq, current, 0, 1));
        EXPECT_EQ(lead_off->eeg->mode, 2);
        EXPECT_EQ(lead_off->msg_id, stop->msg_id + 1);
        EXPECT_GT(stop->msg_id, last_id);
        last_id = lead_off->msg_id;
    }
    EXPECT_TRUE(peer->silent_for(100));
    // Neither the dropped request nor the sent ones leave an error or a warning.
    for (const auto& r : capture.take()) {
        EXPECT_GT(static_cast<int>(r.level), static_cast<int>(ze_zidev_ivo::base::Level::Warn)) << r.message;
    }
}

namespace {
std::atomic<int> IMP_DATA_CLEARS{0};
}  // namespace

// The link's requests: each takes its ids and is queued at the call, so the frames leave in call
// order whatever order they are awaited in; the lead-off stop empties the imp_data slot at the
// call, the other requests leave it alone.
TEST(TcpLink, RequestsTakeIdsAndPlacesAtTheCall) {
    rt::Runtime runtime(2);
    Listener listener("127.0.0.1");
    auto link = ec::TcpLink::create(asio::ip::make_address("127.0.0.1"), listener.port());
    zp::MessageParser parser("dev-1", zp::MsgType::Zorven);
    ASSERT_TRUE(connect(runtime, link, parser).ok());
    auto peer = listener.accept();
    ASSERT_TRUE(peer.has_value());
    ec::set_imp_data_sink([](std::uint8_t, const ec::ImpedanceValues&) noexcept { return true; },
                          []() noexcept { ++IMP_DATA_CLEARS; });

    const std::uint32_t first = zp::next_msg_id() + 1;
    auto info = link->request(zp::eeg_cap::device_info_request());
    auto start = link->start_lead_off_check({true, 2, 4});
    EXPECT_EQ(IMP_DATA_CLEARS.load(), 0);
    auto stop = link->stop_lead_off_check();
    EXPECT_EQ(IMP_DATA_CLEARS.load(), 1);
    ec::set_imp_data_sink(nullptr);
    ASSERT_TRUE(info.ok() && start.ok() && stop.ok());
    EXPECT_EQ(std::tuple(info.value().msg_id, start.value().msg_id, stop.value().msg_id),
              std::tuple(first, first + 2, first + 3));
    // Started last to first: each waits for the turns before its own.
    std::atomic<int> ok{0};
    for (auto* r : {&stop, &start, &info}) {
        asio::co_spawn(runtime.make_strand(),
                       [](asio::awaitable<zu::TcpResult> s, std::atomic<int>& ok) -> asio::awaitable<void> {
                           if ((co_await std::move(s)).ok()) {
                               ++ok;
                           }
                       }(std::move(r->value().sent), ok),
                       asio::detached);
    }

    std::vector<std::uint32_t> ids;
    std::vector<ecp::AppMain> sent;
    for (int i = 0; i < 4; ++i) {
        auto r = read_request(*peer);
        ASSERT_TRUE(r) << "request " << i;
        ids.push_back(r->msg_id);
        sent.push_back(*r);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{first, first + 1, first + 2, first + 3}));
    EXPECT_EQ(sent[0].device_info_req, ecp::BoolValue{true});
    const ecp::EegAcqRequest stop_acquisition{.enable = ecp::BoolValue{false}};
    EXPECT_EQ(sent[1].eeg, stop_acquisition);
    ASSERT_TRUE(sent[2].eeg && sent[2].eeg->lead_off);
    EXPECT_EQ(std::tuple(sent[2].eeg->lead_off->chip, sent[2].eeg->lead_off->ac_freq, sent[2].eeg->lead_off->current),
              std::tuple(1, 2, 4));
    EXPECT_EQ(sent[3].eeg, stop_acquisition);
    EXPECT_TRUE(peer->silent_for(100));
    EXPECT_EQ(ok.load(), 3);
    // The installed next-chip sender holds the link: let it go before the run-time.
    (void)ec::begin_lead_off_check({}, nullptr);
}

// Without a connection a request fails when awaited, and its ids are used up all the same.
TEST(TcpLink, RequestWithoutConnectionFailsWhenAwaited) {
    rt::Runtime runtime(1);
    auto link = ec::TcpLink::create(asio::ip::make_address("127.0.0.1"), 9);
    const std::uint32_t first = zp::next_msg_id() + 1;
    auto req = link->request(zp::eeg_cap::stop_imu_stream_request());
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(req.value().msg_id, first);
    const zu::TcpResult sent = run(runtime, std::move(req.value().sent));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "No active connection");
    EXPECT_EQ(zp::next_msg_id(), first + 1);
}
