/*
 * Checks a TCP client end to end: the test thread plays the peer with blocking loopback sockets
 * while the client's coroutines run on a runtime with its own threads. Bytes the peer writes reach
 * the test through a receiver taken from subscribe(), and bytes given to send() are read back from
 * the peer. Log records are captured alongside and serve as evidence of what the reader did. Order
 * matters in most of the connection tests: subscribe before data flows, connect, accept the peer,
 * then clear the records before the event under test.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "loopback.hpp"
#include "record_capture.hpp"
#include "runtime/runtime.hpp"
#include "utils/tcp_client.hpp"

namespace rt = ze_zidev_ivo::runtime;
namespace zu = ze_zidev_ivo::utils;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using ze_test::Listener;
using ze_test::Peer;
using ze_test::run;
using ze_test::WAIT_MS;
using ze_test::optional_of;

namespace {

// Log target by which captured lines are picked, so records from other parts of the program can't
// disturb the exact comparisons.
constexpr std::string_view TARGET = "ze_zidev_ivo::utils::tcp_client";
// Next item of a receiver, bounded.
ze_zidev_ivo::base::Result<zu::TcpChunk, rt::RecvError> recv(rt::Runtime& runtime, zu::TcpDataReceiver& rx) {
    // The receiver is passed as a parameter, not captured, so the reference lives in the coroutine
    // frame and doesn't depend on the lambda object. The receiver itself must outlive the run.
    return run(runtime, [](zu::TcpDataReceiver& r) -> asio::awaitable<ze_zidev_ivo::base::Result<zu::TcpChunk, rt::RecvError>> {
        co_return co_await r.recv();
    }(rx));
}

// Gathers whole chunks until at least total bytes are there, since TCP may split one write over
// several reads. A last chunk that goes past total is kept in full, so surplus bytes show up in
// the caller's comparison. After a failed receive it returns what it has.
Bytes recv_bytes(rt::Runtime& runtime, zu::TcpDataReceiver& rx, std::size_t total) {
    Bytes out;
    while (out.size() < total) {
        auto r = recv(runtime, rx);
        if (!r.ok()) {
            ADD_FAILURE() << "receive failed with kind " << r.error().kind;
            break;
        }
        out.insert(out.end(), r.value()->begin(), r.value()->end());
    }
    return out;
}

// Waits for the result before returning, so a temporary passed as data stays alive for the whole
// send.
zu::TcpResult send(rt::Runtime& runtime, zu::TcpClient& c, std::uint32_t id, const Bytes& data) {
    return run(runtime, c.send(id, data));
}

// Test bytes in which a shift or a lost block is visible. The i >> 8 term keeps the sequence from
// repeating every 256 bytes: with seed 9, index 0 gives 9, while index 256 gives 9 + 1792 + 1 =
// 1802, which is 10 after the cast.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    }
    return b;
}

// Bounded poll of a condition on the client.
bool eventually(rt::Runtime& runtime, zu::TcpClient& c, bool want_connected) {
    // WAIT_MS counts rounds, not elapsed time: each round also spends the time of its query, so
    // the real limit is somewhat longer.
    for (int i = 0; i < WAIT_MS; ++i) {
        if (run(runtime, c.connected()) == want_connected) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The target's lines once at least one has come (bounded): for records that follow a change the
// test has already seen, such as the reader's end, which comes after the slot is emptied.
std::vector<std::string> first_lines(ze_test::RecordCapture& records) {
    std::vector<std::string> lines;
    for (int i = 0; i < WAIT_MS && lines.empty(); ++i) {
        std::this_thread::sleep_for(1ms);
        lines = records.lines(TARGET);
    }
    return lines;
}

// Counts records whose message is exactly the text, whatever their level or target.
std::size_t count_trace(const std::vector<ze_test::CapturedRecord>& records, std::string_view text) {
    return std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.message == text; });
}

}  // namespace

TEST(TcpClient, EndpointTextIsRfc5952) {
    // The port follows the address with a plain colon and no brackets, even for IPv6. Of two
    // equally long runs of zero groups the first is shortened, as in 2001:db8::1:0:0:1, and a
    // single zero group stays written out, as in 2001:db8:0:1:1:1:1:1.
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.10", "192.0.2.10:8080"},
        {"::1", "::1:8080"},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1:8080"},
        {"2001:DB8::1", "2001:db8::1:8080"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1:8080"},
        {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0:8080"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1:8080"},
        {"::", ":::8080"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(zu::endpoint_text(asio::ip::make_address(in), 8080), out) << in;
    }
}

TEST(TcpClient, ParsesOnlyWholeIpAddresses) {
    using namespace std::string_view_literals;
    for (std::string_view good : {"192.0.2.10"sv, "::1"sv, "2001:db8::1"sv, "::ffff:192.0.2.1"sv}) {
        const auto addr = zu::parse_ip_address(good);
        ASSERT_TRUE(addr.has_value()) << good;
        EXPECT_EQ(*addr, asio::ip::make_address(std::string(good)));
    }
    for (std::string_view bad : {""sv, "localhost"sv, "[::1]"sv, "192.0.2.10:80"sv, "fe80::1%lo"sv, "1.2.3"sv,
                                 " 127.0.0.1"sv, "127.0.0.1\0evil.example"sv, "::1\0"sv, "\0::1"sv}) {
        EXPECT_FALSE(zu::parse_ip_address(bad).has_value()) << bad;
    }
}

TEST(TcpClient, SendWithoutConnectionFails) {
    rt::Runtime runtime(2);
    // connect() isn't called here, so the port number plays no part in the result.
    zu::TcpClient client(asio::ip::make_address("127.0.0.1"), 9);
    auto r = send(runtime, client, 7, Bytes{1, 2});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No active connection");
    // The one error must compare equal both to the generic errc condition and to the client's own
    // code, so callers may test for either.
    EXPECT_EQ(r.error(), std::errc::not_connected);
    EXPECT_EQ(r.error(), zu::TcpError::NotConnected);
}

TEST(TcpClient, ConnectsAndMovesBytesBothWays) {
    for (const char* addr : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(addr);
        // Declared before the runtime and therefore destroyed after it, so records made while the
        // runtime shuts down still find the capture alive.
        ze_test::RecordCapture records;
        rt::Runtime runtime(2);
        Listener listener(addr);
        zu::TcpClient client(asio::ip::make_address(addr), listener.port());
        auto rx = client.subscribe();  // before connect: sees every chunk of the connection
        ASSERT_TRUE(run(runtime, client.connect()).ok());
        auto peer = listener.accept();
        ASSERT_TRUE(peer.has_value());
        const std::string endpoint = zu::endpoint_text(asio::ip::make_address(addr), listener.port());
        // This also takes the lines read so far out of the capture: the later check in this test
        // expects the warning alone.
        EXPECT_EQ(records.lines(TARGET), (std::vector<std::string>{"INFO tcp data stream subscribe",
                                                                   "INFO Connecting to " + endpoint,
                                                                   "DEBUG tcp enable_listening"}));

        peer->write_all(Bytes{1, 2, 3});
        EXPECT_EQ(recv_bytes(runtime, rx, 3), (Bytes{1, 2, 3}));
        const Bytes frame = pattern(300, 9);
        ASSERT_TRUE(send(runtime, client, 5, frame).ok());
        // The peer gets exactly the 300 data bytes, so the id given to send() is not put on the
        // wire.
        EXPECT_EQ(peer->read_exact(frame.size()), frame);
        // Empty data writes nothing and succeeds.
        ASSERT_TRUE(send(runtime, client, 7, Bytes{}).ok());
        EXPECT_TRUE(peer->silent_for(50));

        // Connected already: no second connection, no second reader.
        ASSERT_TRUE(run(runtime, client.connect()).ok());
        EXPECT_FALSE(listener.accept(100).has_value());
        peer->write_all(Bytes{4});
        EXPECT_EQ(recv_bytes(runtime, rx, 1), (Bytes{4}));
        EXPECT_EQ(records.lines(TARGET), (std::vector<std::string>{"WARN Connection already exists."}));
        // Nothing is left queued after the expected bytes, so no chunk was delivered twice.
        EXPECT_TRUE(rx.try_recv().error() == rt::RecvError{rt::RecvError::Empty});
    }
}

TEST(TcpClient, RefusedConnectLeavesTheSlotEmptyAndCanBeRetried) {
    ze_test::RecordCapture records;
    rt::Runtime runtime(2);
    std::uint16_t port;
    {
        // Binding a listener yields a port number, and closing it at the end of the scope leaves
        // that port without a listener, so the connect below is refused.
        Listener probe("127.0.0.1");
        port = probe.port();
    }
    zu::TcpClient client(asio::ip::make_address("127.0.0.1"), port);
    auto r = run(runtime, client.connect());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), asio::error::connection_refused);
    EXPECT_FALSE(run(runtime, client.connected()));
    EXPECT_EQ(send(runtime, client, 1, Bytes{1}).error().message(), "No active connection");

    // Listens on the same port as before, so the same client object can retry without being
    // rebuilt.
    Listener listener("127.0.0.1", port);
    ASSERT_TRUE(run(runtime, client.connect()).ok());
    auto peer = listener.accept();
    EXPECT_TRUE(peer.has_value());
    const std::string line = "INFO Connecting to 127.0.0.1:" + std::to_string(port);
    // Both attempts write the connecting line, but only the successful one goes on to start
    // listening for data.
    EXPECT_EQ(records.lines(TARGET), (std::vector<std::string>{line, line, "DEBUG tcp enable_listening"}));
}

TEST(TcpClient, DeadConnectionLeavesTheSlotSoConnectReconnects) {
    struct Case {
        bool reset;
        std::string record;
    };
    // An orderly close ends the stream, while a reset makes the pending read fail. Both must empty
    // the slot, but each leaves its own record.
    const Case cases[] = {{false, "INFO Connection closed by peer."},
                          {true, "INFO Failed to read: Connection reset by peer"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        ze_test::RecordCapture records;
        rt::Runtime runtime(2);
        Listener listener("127.0.0.1");
        zu::TcpClient client(asio::ip::make_address("127.0.0.1"), listener.port());
        auto rx = client.subscribe();
        ASSERT_TRUE(run(runtime, client.connect()).ok());
        auto first = listener.accept();
        ASSERT_TRUE(first.has_value());
        first->write_all(Bytes{10});
        EXPECT_EQ(recv_bytes(runtime, rx, 1), (Bytes{10}));
        // Drops the connect records, so that the first line seen afterwards is the one about the
        // reader's end.
        records.take();
        c.reset ? first->reset() : first->close();

        ASSERT_TRUE(eventually(runtime, client, false));
        EXPECT_EQ(first_lines(records), std::vector<std::string>{c.record});
        EXPECT_EQ(send(runtime, client, 3, Bytes{1}).error().message(), "No active connection");
        records.take();

        ASSERT_TRUE(run(runtime, client.connect()).ok());
        auto second = listener.accept();
        ASSERT_TRUE(second.has_value());
        second->write_all(Bytes{11, 12});
        // The receiver taken before the first connect also gets the bytes of the second
        // connection: a subscription belongs to the client, not to one connection.
        EXPECT_EQ(recv_bytes(runtime, rx, 2), (Bytes{11, 12}));
        ASSERT_TRUE(send(runtime, client, 4, Bytes{5, 6}).ok());
        EXPECT_EQ(second->read_exact(2), (Bytes{5, 6}));
        const auto lines = records.lines(TARGET);
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0], "INFO Connecting to 127.0.0.1:" + std::to_string(listener.port()));
    }
}

TEST(TcpClient, ReaderEndRecordsAndNothingMore) {
    ze_test::RecordCapture records;
    rt::Runtime runtime(2);
    Listener listener("127.0.0.1");
    zu::TcpClient client(asio::ip::make_address("127.0.0.1"), listener.port());
    ASSERT_TRUE(run(runtime, client.connect()).ok());
    auto peer = listener.accept();
    ASSERT_TRUE(peer.has_value());
    records.take();
    peer->close();
    ASSERT_TRUE(eventually(runtime, client, false));
    // No receiver is subscribed, yet no failed-send line appears: the end of the stream is not
    // passed on as an empty chunk.
    EXPECT_EQ(first_lines(records), (std::vector<std::string>{"INFO Connection closed by peer."}));
}

TEST(TcpClient, ChunksWithoutReceiversAreDroppedWithARecord) {
    ze_test::RecordCapture records;
    rt::Runtime runtime(2);
    Listener listener("127.0.0.1");
    zu::TcpClient client(asio::ip::make_address("127.0.0.1"), listener.port());
    ASSERT_TRUE(run(runtime, client.connect()).ok());
    auto peer = listener.accept();
    ASSERT_TRUE(peer.has_value());
    records.take();
    peer->write_all(Bytes{1, 2, 255});
    const std::string dropped = "ERROR Failed to send message: SendError([1, 2, 255])";
    // Waiting for this record also fixes the order: the first chunk has been dropped before the
    // subscription below, so it can't reach the new receiver.
    EXPECT_EQ(first_lines(records), std::vector<std::string>{dropped});
    // A receiver subscribed now sees only what comes later; reading went on.
    auto rx = client.subscribe();
    peer->write_all(Bytes{4});
    EXPECT_EQ(recv_bytes(runtime, rx, 1), (Bytes{4}));
}

TEST(TcpClient, BurstsArriveInOrderInBoundedChunks) {
    ze_test::RecordCapture records;
    rt::Runtime runtime(2);
    Listener listener("127.0.0.1");
    zu::TcpClient client(asio::ip::make_address("127.0.0.1"), listener.port());
    auto rx = client.subscribe();
    ASSERT_TRUE(run(runtime, client.connect()).ok());
    auto peer = listener.accept();
    ASSERT_TRUE(peer.has_value());

    const Bytes burst = pattern(100000, 3);
    peer->write_all(burst);
    Bytes got;
    std::vector<std::size_t> sizes;
    while (got.size() < burst.size()) {
        auto r = recv(runtime, rx);
        ASSERT_TRUE(r.ok());
        sizes.push_back(r.value()->size());
        got.insert(got.end(), r.value()->begin(), r.value()->end());
    }
    EXPECT_EQ(got, burst);
    // Two reads of 50,000 bytes would already carry the burst, so this lower limit is only certain
    // while TCP_READ_BUFFER_LEN is below 50,000.
    EXPECT_GE(sizes.size(), 3u);
    for (std::size_t s : sizes) {
        EXPECT_GE(s, 1u);
        EXPECT_LE(s, zu::TCP_READ_BUFFER_LEN);
    }
    // One Warn per read above 40,000 bytes, with the size it read.
    std::vector<std::string> expected_warns;
    // Read sizes differ from run to run, so the expected warnings are built from the chunks
    // received, which relies on one chunk per read. The comparison is strict: a read of exactly
    // TCP_LARGE_READ_LEN bytes gives no warning.
    for (std::size_t s : sizes) {
        if (s > zu::TCP_LARGE_READ_LEN) {
            expected_warns.push_back("WARN tcp read " + std::to_string(s) + " bytes");
        }
    }
    std::vector<std::string> warns;
    for (const auto& line : records.lines(TARGET)) {
        // True only when the line starts with WARN, which leaves out the subscribe and connect
        // lines.
        if (line.rfind("WARN", 0) == 0) {
            warns.push_back(line);
        }
    }
    EXPECT_EQ(warns, expected_warns);
}

TEST(TcpClient, IdleConnectionMakesNoReadPasses) {
    ze_test::RecordCapture records;
    rt::Runtime runtime(2);
    Listener listener("127.0.0.1");
    zu::TcpClient client(asio::ip::make_address("127.0.0.1"), listener.port());
    auto rx = client.subscribe();
    ASSERT_TRUE(run(runtime, client.connect()).ok());
    auto peer = listener.accept();
    ASSERT_TRUE(peer.has_value());
    std::this_thread::sleep_for(100ms);
    // Taking the records also empties the capture, so the second count starts from zero.
    EXPECT_EQ(count_trace(records.take(), "tcp try_read_buf"), 0u);
    peer->write_all(Bytes{1});
    EXPECT_EQ(recv_bytes(runtime, rx, 1), (Bytes{1}));
    // Leaves time for a reader that spins after its first read to show itself by many more passes.
    std::this_thread::sleep_for(50ms);
    const std::size_t passes = count_trace(records.take(), "tcp try_read_buf");
    EXPECT_GE(passes, 1u);
    // One pass reads the byte, and one more may find the socket already drained.
    EXPECT_LE(passes, 2u);
}

TEST(TcpClient, ConcurrentSendsGoOutAsWholeFrames) {
    rt::Runtime runtime(4);
    Listener listener("127.0.0.1");
    zu::TcpClient client(asio::ip::make_address("127.0.0.1"), listener.port());
    ASSERT_TRUE(run(runtime, client.connect()).ok());
    auto peer = listener.accept();
    ASSERT_TRUE(peer.has_value());

    constexpr int SENDERS = 32;
    constexpr std::size_t FRAME = 50000;
    std::vector<Bytes> frames;
    for (int i = 0; i < SENDERS; ++i) {
        // Each frame is filled with its sender's number, so every byte on the wire tells where it
        // came from. All frames exist before the first send starts, so the vector can't grow and
        // move them while sends are using them.
        frames.push_back(Bytes(FRAME, static_cast<std::uint8_t>(i)));
    }
    std::vector<std::future<std::optional<zu::TcpResult>>> results;
    for (int i = 0; i < SENDERS; ++i) {
        // A strand per sender lets the sends run at the same time on the four threads. On one
        // shared strand they would overlap far less.
        results.push_back(
            asio::co_spawn(runtime.make_strand(), optional_of(client.send(i, frames[i])), asio::use_future));
    }
    // Read before waiting for the results: 1,600,000 bytes may not fit in the socket buffers, and
    // the sends could then not finish until the peer drains them.
    const Bytes wire = peer->read_exact(SENDERS * FRAME);
    ASSERT_EQ(wire.size(), SENDERS * FRAME);
    std::vector<bool> seen(SENDERS, false);
    for (std::size_t f = 0; f < SENDERS; ++f) {
        // Frames may come in any order, so the first byte of each slot names the sender. For f = 2
        // the slot is bytes 100,000 to 149,999, and all of them must carry that same number.
        const std::uint8_t id = wire[f * FRAME];
        ASSERT_LT(id, SENDERS);
        // With 32 slots and no number seen twice, every sender's frame has arrived once.
        EXPECT_FALSE(seen[id]);
        seen[id] = true;
        EXPECT_TRUE(std::all_of(wire.begin() + f * FRAME, wire.begin() + (f + 1) * FRAME,
                                [id](std::uint8_t b) { return b == id; }))
            << "frame " << f << " interleaved";
    }
    for (auto& r : results) {
        // The bounded wait comes before get(), which would otherwise block the test for good if a
        // send hung.
        ASSERT_EQ(r.wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
        EXPECT_TRUE(r.get()->ok());
    }
}

TEST(TcpClient, CancelledSendStillFinishesItsFrame) {
    rt::Runtime runtime(2);
    Listener listener("127.0.0.1");
    zu::TcpClient client(asio::ip::make_address("127.0.0.1"), listener.port());
    ASSERT_TRUE(run(runtime, client.connect()).ok());
    auto peer = listener.accept();
    ASSERT_TRUE(peer.has_value());

    // Larger than the socket buffers: the write is in progress until the peer reads.
    const Bytes big = pattern(16 * 1024 * 1024, 1);
    asio::cancellation_signal signal;
    // The send and the cancellation run on this one strand, because a cancellation signal must not
    // be emitted while the coroutine is using its slot on another thread.
    auto strand = runtime.make_strand();
    auto result = asio::co_spawn(strand, optional_of(client.send(1, big)),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // One byte at the peer proves that the frame is partly written. Cancelling earlier might stop
    // the send before it began, which would test something else.
    Bytes wire = peer->read_exact(1);
    std::promise<void> emitted;
    asio::post(strand, [&] {
        signal.emit(asio::cancellation_type::all);
        emitted.set_value();
    });
    // The posted handler refers to locals of this test, so it must have run before the test goes
    // on.
    ASSERT_EQ(emitted.get_future().wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
    const Bytes rest = peer->read_exact(big.size() - 1);
    wire.insert(wire.end(), rest.begin(), rest.end());
    // A plain truth check, so that a mismatch doesn't make the test framework print megabytes of
    // data.
    EXPECT_TRUE(wire == big);
    // Only completion is required. What the cancelled send reports to its caller is left open.
    ASSERT_EQ(result.wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
    // The next frame starts cleanly after it.
    ASSERT_TRUE(send(runtime, client, 2, Bytes{0xAA, 0xBB}).ok());
    EXPECT_EQ(peer->read_exact(2), (Bytes{0xAA, 0xBB}));
}
