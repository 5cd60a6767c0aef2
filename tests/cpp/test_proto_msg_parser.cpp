/*
 * Feeds bytes to the message parser in chunks of many shapes and checks what it publishes, logs
 * and keeps. The parser collects bytes, looks for its family's prefix, waits for the length the
 * header gives, verifies the checksum, decodes by source and destination module and publishes one
 * item to the channel shared by its receivers. Tests subscribe before they feed, because a
 * receiver does not see earlier items, and empty the log capture after constructing a parser,
 * because construction logs a record too. The last tests leave the parser out and check payload
 * decoding, error texts and the JSON form directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame_forge.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "record_capture.hpp"

namespace zp = ze_zidev_ivo::proto;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;
namespace zr = ze_zidev_ivo::runtime;
using ze_test::forge_frame;
using ze_test::RecordCapture;
using Bytes = std::vector<std::uint8_t>;
using zp::MsgType;

namespace {

// Used to pick out the parser's own records; payload decoding logs under other targets.
constexpr std::string_view TARGET = "ze_zidev_ivo::proto::msg_parser";

// The frame of the layout example: MCU -> APP, payload 08 01 (msg_id 1).
const Bytes EXAMPLE{0x4B, 0x4C, 0x56, 0x52, 0x02, 0x0B, 0x02, 0x00, 0x00, 0x02, 0x00, 0x08, 0x01, 0xF7, 0x26};

// Joins the parts in order, so that one receive_data call can carry several frames or junk mixed
// with frames.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A MainApp frame (MCU -> APP) carrying msg_id, so published items can be told apart.
Bytes main_app_frame(std::uint32_t msg_id) {
    // Source 0 and destination 2 make the parser decode the payload as MainApp. For a small id the
    // payload is two bytes and the frame 15 bytes long.
    ecp::MainApp m;
    m.msg_id = msg_id;
    return forge_frame(MsgType::Zorven, zp::encode_to_vec(m), 0, 2);
}

// msg_ids of everything due to the receiver, then the final state (Empty or Closed).
struct Drained {
    std::vector<std::uint32_t> ids;
    // One entry for each lag report, holding the number of items the receiver missed.
    std::vector<std::uint64_t> lags;
    zr::RecvError::Kind end;
};

// Reads without blocking until nothing is due. A lag report does not end the loop, since the
// receiver goes on with the items that are still kept. Another error kind ends it and is stored in
// end, which tells an idle channel from one whose senders are gone.
Drained drain(zp::MessageReceiver& rx) {
    Drained d;
    for (;;) {
        auto r = rx.try_recv();
        if (r.ok()) {
            const auto* m = std::get_if<ecp::MainApp>(&r.value()->message.message);
            // An item that is not a MainApp is entered as 0xFFFFFFFF instead of being skipped, so
            // it makes the id comparison fail visibly.
            d.ids.push_back(m ? m->msg_id : 0xFFFFFFFFu);
            continue;
        }
        if (r.error().kind == zr::RecvError::Lagged) {
            d.lags.push_back(r.error().lagged);
            continue;
        }
        d.end = r.error().kind;
        return d;
    }
}

// Needed because lines() leaves trace records out. take() empties the capture, so records of other
// levels or targets are lost to later checks; call this once and keep the result.
std::vector<std::string> traces(RecordCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.take()) {
        if (r.target == TARGET && r.level == ze_zidev_ivo::base::Level::Trace) {
            out.push_back(r.message);
        }
    }
    return out;
}

// The Bytes parameter lets tests pass a braced list of bytes directly.
void feed(zp::MessageParser& p, const Bytes& b) { p.receive_data(b); }

}  // namespace

TEST(FramesParser, ConstructionRecordOfEachForm) {
    RecordCapture capture;
    struct Case {
        MsgType type;
        std::string text;
    };
    // The prefix is what the parser searches for, and its length depends on the family: four bytes
    // for Hemra, seven for Iskel and six for the other three here. The project id is printed in
    // hex but the prefix in decimal, so 0x10 appears again as 16.
    const Case cases[] = {
        {MsgType::Zorven, "DEBUG ParserType: Zorven, Project ID: 0xb, Header version: 2, header_prefix: [75, 76, 86, 82, 2, 11]"},
        {MsgType::Iskel, "DEBUG ParserType: Iskel, Project ID: 0x10, Header version: 2, header_prefix: [75, 76, 86, 82, 2, 16, 1]"},
        {MsgType::Pellix, "DEBUG ParserType: Pellix, Project ID: 0x1, Header version: 1, header_prefix: [75, 76, 86, 82, 1, 1]"},
        {MsgType::Hemra, "DEBUG ParserType: Hemra, Project ID: 0xa, Header version: 0, header_prefix: [75, 118, 76, 80]"},
        {MsgType::Vardel, "DEBUG ParserType: Vardel, Project ID: 0x0, Header version: 0, header_prefix: [75, 76, 86, 82, 0, 0]"},
    };
    for (const auto& c : cases) {
        zp::MessageParser p("dev", c.type);
        // Reading the lines also empties the capture, so each round sees only its own parser's
        // record.
        EXPECT_EQ(capture.lines(TARGET), std::vector<std::string>{c.text});
    }
}

TEST(FramesParser, PublishesTheExampleFrameToEveryReceiver) {
    RecordCapture capture;
    zp::MessageParser parser("dev-1", MsgType::Zorven);
    auto a = parser.subscribe();
    auto b = parser.subscribe();
    // Drops the construction record so that the checks below see only what feeding causes.
    capture.take();
    feed(parser, EXAMPLE);

    auto ra = a.try_recv();
    auto rb = b.try_recv();
    ASSERT_TRUE(ra.ok());
    ASSERT_TRUE(rb.ok());
    EXPECT_EQ(ra.value().get(), rb.value().get());  // one shared immutable item
    EXPECT_EQ(ra.value()->device_id, "dev-1");
    EXPECT_EQ(ra.value()->message.direction(), zp::Direction::Mcu2App);
    EXPECT_EQ(std::get<ecp::MainApp>(ra.value()->message.message).msg_id, 1u);
    // An empty buffer together with an expected length of 0 is the state between frames: no header
    // has been read and no bytes are awaited.
    EXPECT_TRUE(parser.buffered().empty());
    EXPECT_EQ(parser.expected_length(), 0u);

    const auto t = traces(capture);
    // Frame bytes are traced in hex, while the payload in the next trace is in decimal. The frame
    // ends in f7, 26, which is the CRC 0x26f7 with its low byte first.
    EXPECT_NE(std::find(t.begin(), t.end(), "CRC verification passed, buffer: [4b, 4c, 56, 52, 02, 0b, 02, 00, 00, 02, 00, 08, 01, f7, 26]"), t.end());
    EXPECT_NE(std::find(t.begin(), t.end(), "Source module: 0, Destination module: 2, payload: [8, 1]"), t.end());
}

// Where the records of a parsed frame say they come from, as their catalogue gives it: the module
// pair decoding sits in the frame layer, its record still names the EEG cap's builder.
TEST(FramesParser, RecordsOfAFrameKeepTheirFileAndLine) {
    // Holds its own strings, so a kept entry does not depend on the record that was passed to the
    // logger.
    struct Place {
        std::string target, file, message;
        unsigned line;
    };
    // A logger of its own, installed in place of the capture, because the test needs the file and
    // line of each record.
    struct Sink final : ze_zidev_ivo::base::Logger {
        std::vector<Place> kept;
        bool enabled(ze_zidev_ivo::base::Level, std::string_view) noexcept override { return true; }
        void log(const ze_zidev_ivo::base::Record& r) noexcept override {
            kept.push_back({std::string(r.target), std::string(r.file), std::string(r.message), r.line});
        }
    } sink;
    ze_zidev_ivo::base::set_logger(&sink);
    ze_zidev_ivo::base::set_max_level(ze_zidev_ivo::base::Level::Trace);
    {
        // The inner scope ends the parser's life while the logger is still installed.
        zp::MessageParser parser("dev-1", MsgType::Zorven);
        feed(parser, EXAMPLE);
    }
    // Logging stops before the entries are searched and before sink goes out of scope. From here
    // on kept no longer grows, so the pointers that find returns stay valid.
    ze_zidev_ivo::base::shutdown_logging();
    // Returns the first record that starts with the prefix, or null, which the callers check
    // before using it.
    auto find = [&](std::string_view prefix) -> const Place* {
        for (const auto& p : sink.kept) {
            if (p.message.starts_with(prefix)) {
                return &p;
            }
        }
        return nullptr;
    };
    const Place* decode = find("parse_message: ");
    ASSERT_NE(decode, nullptr);
    EXPECT_EQ(decode->target, "ze_zidev_ivo::proto::eeg_cap::msg_builder");
    EXPECT_EQ(decode->file, "src/proto/eeg_cap/msg_builder.cpp");
    EXPECT_EQ(decode->line, 111u);
    EXPECT_EQ(decode->message, "parse_message: 0, 2, [8, 1]");
    const Place* constructed = find("ParserType: ");
    ASSERT_NE(constructed, nullptr);
    EXPECT_EQ(constructed->file, "src/proto/msg_parser.cpp");
    EXPECT_EQ(constructed->line, 81u);
}

TEST(FramesParser, ChunkingAndStrayBytes) {
    const Bytes f1 = main_app_frame(1);
    const Bytes f2 = main_app_frame(2);
    struct Case {
        std::string name;
        std::vector<Bytes> chunks;
        std::vector<std::uint32_t> ids;
        std::vector<std::string> lines;
    };
    // The same frame as one-byte chunks: the parser has to recognise a prefix that it never
    // receives in one piece.
    std::vector<Bytes> bytewise;
    for (std::uint8_t b : f1) {
        bytewise.push_back({b});
    }
    // Each case lists the exact records, so an extra warning fails as well as a missing one. Stray
    // bytes are reported once, with the index where the prefix was found; between two frames that
    // index counts from the end of the first, so two stray bytes give 2. An empty chunk is logged
    // as an error but does not disturb the nine bytes already buffered, and the frame still
    // completes.
    const std::vector<Case> cases = {
        {"two frames in one chunk", {cat({f1, f2})}, {1, 2}, {}},
        {"one byte at a time", bytewise, {1}, {}},
        {"three stray bytes", {cat({{1, 2, 3}, f1})}, {1},
         {"WARN Found header at index: 3, unexpected_data: [1, 2, 3]"}},
        {"stray bytes between frames", {cat({f1, {9, 9}, f2})}, {1, 2},
         {"WARN Found header at index: 2, unexpected_data: [9, 9]"}},
        {"empty chunk in the middle", {Bytes(f1.begin(), f1.begin() + 9), {}, Bytes(f1.begin() + 9, f1.end())}, {1},
         {"ERROR Data should not be empty"}},
        {"20 bytes without the prefix", {Bytes(20, 0x55)}, {},
         {"WARN Proto header is mismatch, drop the message, buffer: [55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55]",
          "WARN header_prefix: [75, 76, 86, 82, 2, 11]"}},
        // Junk that ends in the first bytes of a prefix cut by the chunk boundary: the tail is kept
        // and the frame behind it is found.
        {"prefix cut after junk", {cat({Bytes(17, 0x55), Bytes(f1.begin(), f1.begin() + 3)}), Bytes(f1.begin() + 3, f1.end())},
         {1},
         {"WARN Proto header is mismatch, drop the message, buffer: [55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 55, 4b, 4c, 56]",
          "WARN header_prefix: [75, 76, 86, 82, 2, 11]"}},
        // Five junk bytes and the first eight header bytes: the header is incomplete, so the
        // parser waits for the rest.
        {"header cut after junk", {cat({{1, 2, 3, 4, 5}, Bytes(f1.begin(), f1.begin() + 8)}), Bytes(f1.begin() + 8, f1.end())},
         {1},
         {"WARN Found header at index: 5, unexpected_data: [1, 2, 3, 4, 5]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordCapture capture;
        // Each case gets a new parser, since leftover bytes from one would change how the next is
        // read.
        zp::MessageParser parser("d", MsgType::Zorven);
        auto rx = parser.subscribe();
        capture.take();
        for (const auto& chunk : c.chunks) {
            parser.receive_data(chunk);
        }
        EXPECT_EQ(drain(rx).ids, c.ids);
        EXPECT_EQ(capture.lines(TARGET), c.lines);
    }
}

TEST(FramesParser, FrameArrivingByteByByteWaitsThenPublishesOnce) {
    RecordCapture capture;
    zp::MessageParser parser("d", MsgType::Zorven);
    auto rx = parser.subscribe();
    capture.take();
    // Runs over every byte except the last, so the receiver must stay empty on each round: 14 of
    // 15 bytes are not yet a frame.
    for (std::size_t i = 0; i + 1 < EXAMPLE.size(); ++i) {
        feed(parser, {EXAMPLE[i]});
        ASSERT_EQ(rx.try_recv().error().kind, zr::RecvError::Empty) << i;
    }
    auto t = traces(capture);
    EXPECT_EQ(t.front(), "Buffer length: 1");
    // The header gives a payload length of 2, which with 13 bytes of framing makes 15; with 12
    // bytes held the parser waits.
    EXPECT_NE(std::find(t.begin(), t.end(), "Expected length: 15, buffer length: 12"), t.end());
    // The last byte completes the frame. Draining afterwards shows that it was published once and
    // not again.
    feed(parser, {EXAMPLE.back()});
    EXPECT_EQ(drain(rx).ids, std::vector<std::uint32_t>{1});
}

TEST(FramesParser, SecondFrameOfAChunkLogsParsingNextMessage) {
    RecordCapture capture;
    zp::MessageParser parser("d", MsgType::Zorven);
    capture.take();
    feed(parser, cat({main_app_frame(1), main_app_frame(2)}));
    const auto t = traces(capture);
    // The trace appears when bytes remain after a frame, so two frames in a chunk produce it once,
    // between them.
    EXPECT_EQ(std::count(t.begin(), t.end(), "parsing next message"), 1);
}

TEST(FramesParser, CrcFailureResynchronisesAtTheNextPrefix) {
    RecordCapture capture;
    zp::MessageParser parser("d", MsgType::Zorven);
    auto rx = parser.subscribe();
    capture.take();
    Bytes bad = EXAMPLE;
    // Offset 11 is the first payload byte: 6 prefix bytes, 2 length bytes and 3 bytes for source,
    // destination and reserved come before it.
    bad[11] = 0x09;  // payload byte changed, CRC kept
    // With a failed checksum the length cannot be relied on either, so the parser searches for the
    // next prefix behind the bad header and still delivers frame 7.
    feed(parser, cat({bad, main_app_frame(7)}));
    EXPECT_EQ(drain(rx).ids, std::vector<std::uint32_t>{7});
    // The CRC covers the 13 bytes in front of it. The stored bytes f7, 26 are read low byte first,
    // hence "expected: 26f7". The bytes skipped on the way to the next prefix are not reported as
    // stray.
    EXPECT_EQ(capture.lines(TARGET),
              (std::vector<std::string>{
                  "ERROR CRC16 verification failed, expected: 26f7, calculated: " +
                      fmt::format("{:04x}", ze_test::forge_crc16(std::span(bad).first(13))) +
                      ", expected_length: 15, buffer: [4b, 4c, 56, 52, 02, 0b, 02, 00, 00, 02, 00, 09, 01, f7, 26]",
                  "ERROR CRC verification failed",
              }));
}

TEST(FramesParser, ForeignFamiliesAreVerifiedAndRejected) {
    const Bytes payload{0x10, 0x20, 0x30, 0x40, 0x50};
    for (MsgType type : zp::ALL_MSG_TYPES) {
        // Zorven is left out because its payloads are decoded, and Vardel because it has its own
        // test further down.
        if (type == MsgType::Zorven || type == MsgType::Vardel) {
            continue;
        }
        const std::string name(zp::msg_type_name(type));
        SCOPED_TRACE(name);
        RecordCapture capture;
        zp::MessageParser parser("d", type);
        auto rx = parser.subscribe();
        capture.take();
        const Bytes f = forge_frame(type, payload, 0, 2);
        // Two identical frames in one chunk: the second error and the empty buffer show that the
        // first was dropped at its exact end, so the length rule of each family is checked too.
        feed(parser, cat({f, f}));
        EXPECT_EQ(rx.try_recv().error().kind, zr::RecvError::Empty);
        const std::string line = "ERROR Failed to parse message, error: UnknownProtoType(" + name + ")";
        EXPECT_EQ(capture.lines(TARGET), (std::vector<std::string>{line, line}));
        EXPECT_TRUE(parser.buffered().empty());
    }
}

TEST(FramesParser, FrameLengthsOfTheVersion0AndVersion2Forms) {
    RecordCapture capture;
    struct Case {
        MsgType type;
        std::size_t payload;
        std::size_t frame;
        std::string module_trace;
    };
    // Hemra frames have 8 header bytes, the payload padded to a multiple of four and a 4-byte CRC:
    // 5 payload bytes become 8, giving 20, and an empty payload gives 12. The trace still reports
    // the unpadded length. Dovrin is not padded and needs 14 bytes around its payload, one more
    // than Zorven.
    const Case cases[] = {
        {MsgType::Hemra, 5, 20, "Source module: 0, Destination module: 2, payload: [0, 0, 0, 0, 0], payload_len=5"},
        {MsgType::Hemra, 0, 12, "Source module: 0, Destination module: 2, payload: [], payload_len=0"},
        {MsgType::Dovrin, 1, 15, "Source module: 0, Destination module: 2, payload: [0]"},
    };
    for (const auto& c : cases) {
        const Bytes f = forge_frame(c.type, Bytes(c.payload, 0), 0, 2);
        ASSERT_EQ(f.size(), c.frame);
        zp::MessageParser parser("d", c.type);
        capture.take();
        feed(parser, f);
        // The module trace is written although both families are refused afterwards, so it can be
        // used to check where the payload was cut out.
        const auto t = traces(capture);
        EXPECT_NE(std::find(t.begin(), t.end(), c.module_trace), t.end()) << c.module_trace;
    }
    const Bytes dovrin = forge_frame(MsgType::Dovrin, Bytes{0}, 0, 2);
    // The byte 1 after the six leading bytes is the additional header byte; 1, 0 behind it is the
    // payload length, low byte first.
    EXPECT_EQ(Bytes(dovrin.begin(), dovrin.begin() + 9), (Bytes{'K', 'L', 'V', 'R', 2, 2, 1, 1, 0}));
}

TEST(FramesParser, Crc32FailureOfTheKvlpForm) {
    RecordCapture capture;
    zp::MessageParser parser("d", MsgType::Hemra);
    capture.take();
    Bytes f = forge_frame(MsgType::Hemra, Bytes{1, 2, 3, 4, 5}, 0, 2);
    // The checksum covers everything in front of it: 8 header bytes, 5 payload bytes and 3 of
    // padding.
    const std::uint32_t good = ze_test::forge_crc32_words(std::span(f).first(16));
    // This CRC is stored with its high byte first, so the last byte of the frame is the lowest
    // one. Flipping it turns the stored value into good ^ 0xFF, the "expected" value in the
    // record.
    f[19] ^= 0xFF;
    feed(parser, f);
    EXPECT_EQ(capture.lines(TARGET),
              (std::vector<std::string>{
                  fmt::format("ERROR CRC32 verification failed, expected: {:08x}, calculated: {:08x}", good ^ 0xFF, good),
                  "ERROR CRC verification failed",
              }));
}

TEST(FramesParser, VardelNeverReadsOutsideTheBuffer) {
    // Vardel frames of every small length field, complete or cut short, with matching CRCs or
    // not: all are rejected or awaited without reading bytes the parser does not hold.
    RecordCapture capture;
    // L runs from 0 to 11, on both sides of 8, the size of the header itself, so it includes
    // lengths shorter than the header.
    for (std::uint8_t l = 0; l < 12; ++l) {
        zp::MessageParser parser("d", MsgType::Vardel);
        auto rx = parser.subscribe();
        Bytes f{'K', 'L', 'V', 'R', 0, 0, 0, l};
        // Sizes go from 1 to 16 bytes: resize cuts the header short below 8 and fills up with 0xAA
        // above it. The parser is kept across the sizes, so each piece also meets what the
        // previous ones left in the buffer.
        for (std::size_t cut = 1; cut <= f.size() + 8; ++cut) {
            Bytes g = f;
            g.resize(cut, 0xAA);
            parser.receive_data(g);
        }
        EXPECT_EQ(rx.try_recv().error().kind, zr::RecvError::Empty);
    }
    // A Vardel "frame" whose checksum happens to verify: rejected as a foreign family.
    zp::MessageParser parser("d", MsgType::Vardel);
    // Drops the records of the loop above along with this parser's construction record.
    capture.take();
    Bytes f{'K', 'L', 'V', 'R', 0, 0, 0, 8, 0, 0, 0, 0};  // L = 8: frame of 8 + 4 bytes
    // With L = 8 the checksum covers just the header and follows it directly, with no payload in
    // between.
    const std::uint32_t crc = ze_test::forge_crc32_words(std::span(f).first(8));
    // The four bytes are written high byte first, the order in which the parser reads this
    // checksum.
    f[8] = std::uint8_t(crc >> 24);
    f[9] = std::uint8_t(crc >> 16);
    f[10] = std::uint8_t(crc >> 8);
    f[11] = std::uint8_t(crc);
    feed(parser, f);
    EXPECT_EQ(capture.lines(TARGET), std::vector<std::string>{"ERROR Failed to parse message, error: UnknownProtoType(Vardel)"});
}

TEST(FramesParser, ModulePairErrorsAreLoggedAndSkipped) {
    RecordCapture capture;
    zp::MessageParser parser("d", MsgType::Zorven);
    auto rx = parser.subscribe();
    capture.take();
    // Source 1 with destination 0 has no message type. The frame itself is intact, so only its
    // decoding fails and the frame behind it is delivered.
    feed(parser, cat({forge_frame(MsgType::Zorven, Bytes{8, 1}, 1, 0), main_app_frame(3)}));
    EXPECT_EQ(drain(rx).ids, std::vector<std::uint32_t>{3});
    EXPECT_EQ(capture.lines(TARGET),
              std::vector<std::string>{"ERROR Failed to parse message, error: InvalidModule(Zorven, 1, 0)"});
}

// A refused frame whose payload holds the prefix: the checksum has fixed its end, so the search
// must not restart inside it (it would read its own bytes as a header and wait for thousands of
// bytes, losing the frames behind it). A frame failing its checksum still resynchronises.
TEST(FramesParser, RefusedCheckedFrameIsDroppedWholeAndTheNextFramesFollow) {
    // The prefix stands at the very end of the payload, so a search restarting there would read
    // the frame's own CRC bytes as the length.
    const Bytes prefix_inside{0x0a, 0x06, 0x4b, 0x4c, 0x56, 0x52, 0x02, 0x0b};
    struct Case {
        std::string name;
        Bytes refused;
        std::string record;
    };
    const Case cases[] = {
        {"BLE to MCU", forge_frame(MsgType::Zorven, prefix_inside, 1, 0),
         "ERROR Failed to parse message, error: InvalidModule(Zorven, 1, 0)"},
        {"APP to APP", forge_frame(MsgType::Zorven, prefix_inside, 2, 2),
         "ERROR Failed to parse message, error: InvalidDestinationModule(Zorven, 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fed byte by byte, the frame is refused while nothing stands behind it; fed at once, with
        // two more frames already in the buffer. Both ways must drop the same bytes.
        for (const bool byte_by_byte : {false, true}) {
            RecordCapture capture;
            zp::MessageParser parser("d", MsgType::Zorven);
            auto rx = parser.subscribe();
            capture.take();
            const Bytes stream = cat({c.refused, main_app_frame(5), main_app_frame(6)});
            if (byte_by_byte) {
                for (const std::uint8_t b : stream) {
                    feed(parser, Bytes{b});
                }
            } else {
                feed(parser, stream);
            }
            // Both following frames arrive, and the single record below shows that no part of the
            // refused frame was examined a second time.
            EXPECT_EQ(drain(rx).ids, (std::vector<std::uint32_t>{5, 6}));
            EXPECT_EQ(capture.lines(TARGET), std::vector<std::string>{c.record});
            EXPECT_TRUE(parser.buffered().empty());
        }
    }
    // A foreign family's frames are refused after their checksum too.
    RecordCapture capture;
    zp::MessageParser pellix("d", MsgType::Pellix);
    capture.take();
    // Pellix's own six-byte prefix followed by two ff bytes, the same trap as above in another
    // family's form.
    const Bytes inner{'K', 'L', 'V', 'R', 1, 1, 0xff, 0xff};
    feed(pellix, cat({forge_frame(MsgType::Pellix, inner), forge_frame(MsgType::Pellix, Bytes{1})}));
    const std::string line = "ERROR Failed to parse message, error: UnknownProtoType(Pellix)";
    // Two records, one for each frame: the short second frame was reached and not swallowed by the
    // first.
    EXPECT_EQ(capture.lines(TARGET), (std::vector<std::string>{line, line}));
    EXPECT_TRUE(pellix.buffered().empty());
}

TEST(FramesParser, OverflowRule) {
    RecordCapture capture;
    // The largest frame: 65,535 payload bytes.
    ecp::MainApp big;
    // The 8 bytes are the framing of two nested fields: a tag byte and a three-byte length for
    // device_info, and the same again for model. 65527 characters plus 8 give the full 65535.
    big.device_info.emplace().model = std::string(65535 - 8, 'x');
    const Bytes payload = zp::encode_to_vec(big);
    ASSERT_EQ(payload.size(), 65535u);
    const Bytes frame = forge_frame(MsgType::Zorven, payload, 0, 2);
    // 65535 payload bytes plus the 13 bytes of a Zorven frame around them.
    ASSERT_EQ(frame.size(), 65548u);

    {
        zp::MessageParser parser("d", MsgType::Zorven);
        auto rx = parser.subscribe();
        feed(parser, Bytes(frame.begin(), frame.begin() + 65000));
        capture.take();
        // 65000 and 17000 make 82000, above the limit of 81920. The chunk is refused and what was
        // buffered goes with it, and the expected length returns to 0, so the next frame starts
        // from an empty state.
        feed(parser, Bytes(17000, 0));
        EXPECT_EQ(capture.lines(TARGET),
                  std::vector<std::string>{"ERROR Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: 65000, data len: 17000"});
        EXPECT_TRUE(parser.buffered().empty());
        EXPECT_EQ(parser.expected_length(), 0u);
        // Parsing goes on with the next frame.
        feed(parser, main_app_frame(4));
        EXPECT_EQ(drain(rx).ids, std::vector<std::uint32_t>{4});
    }
    {
        // Exactly BUFFER_MAX_SIZE is accepted: the frame completes and the rest stays buffered.
        zp::MessageParser parser("d", MsgType::Zorven);
        auto rx = parser.subscribe();
        feed(parser, Bytes(frame.begin(), frame.begin() + 65000));
        Bytes rest(frame.begin() + 65000, frame.end());
        const Bytes next = main_app_frame(5);
        // Only five of the six prefix bytes are added, so what stands behind the big frame never
        // forms a whole prefix.
        rest.insert(rest.end(), next.begin(), next.begin() + 5);
        // Grows the chunk with filler to 16920 bytes, which together with the 65000 already held
        // is exactly 81920.
        rest.resize(81920 - 65000, 0x11);
        capture.take();
        feed(parser, rest);
        EXPECT_EQ(drain(rx).ids.size(), 1u);
        // The completed frame leaves the buffer and the other 16372 bytes stay in it, with nothing
        // logged about them.
        EXPECT_EQ(parser.buffered().size(), 81920u - 65548u);
        EXPECT_TRUE(capture.lines(TARGET).empty());
    }
}

TEST(FramesParser, SlowReceiverGetsALagReportWithTheCount) {
    zp::MessageParser parser("d", MsgType::Zorven);
    auto rx = parser.subscribe();
    constexpr std::uint32_t EXTRA = 5;
    Bytes chunk;
    // Sends five items more than the channel holds while the receiver reads nothing, so the oldest
    // five are overwritten.
    for (std::uint32_t i = 0; i < zp::MessageParser::MESSAGE_CHANNEL_CAPACITY + EXTRA; ++i) {
        const Bytes f = main_app_frame(i + 1);
        // Sends the collected frames before they pass 4096 bytes, which keeps each chunk far below
        // the parser's buffer limit.
        if (chunk.size() + f.size() > 4096) {
            parser.receive_data(chunk);
            chunk.clear();
        }
        chunk.insert(chunk.end(), f.begin(), f.end());
    }
    // The rest still has to be sent. It is not empty, because the last round of the loop adds its
    // frame after any flush.
    parser.receive_data(chunk);
    const Drained d = drain(rx);
    // One report covers the whole gap. Reading then resumes at the oldest kept item, id 6, and
    // runs to the newest without another loss.
    EXPECT_EQ(d.lags, std::vector<std::uint64_t>{EXTRA});
    ASSERT_EQ(d.ids.size(), zp::MessageParser::MESSAGE_CHANNEL_CAPACITY);
    EXPECT_EQ(d.ids.front(), EXTRA + 1);
    EXPECT_EQ(d.ids.back(), zp::MessageParser::MESSAGE_CHANNEL_CAPACITY + EXTRA);
}

TEST(FramesParser, CopiesKeepTheirOwnBufferAndShareTheChannel) {
    // Held in an optional so that the test can end the parser's life at a chosen point.
    std::optional<zp::MessageParser> parser(std::in_place, "dev", MsgType::Zorven);
    auto rx = parser->subscribe();
    const Bytes f = main_app_frame(9);
    parser->receive_data(Bytes(f.begin(), f.begin() + 12));  // header read, frame incomplete
    // The header is already read, so the total length is known before the frame is complete; the
    // copy made next has to take over this state.
    EXPECT_EQ(parser->expected_length(), f.size());

    std::optional<zp::MessageParser> copy(std::in_place, *parser);
    EXPECT_EQ(copy->expected_length(), f.size());
    EXPECT_EQ(copy->device_id(), "dev");
    const Bytes rest(f.begin() + 12, f.end());
    // Parser and copy each hold the first 12 bytes, so the same rest completes a frame in both.
    // The two results go to one channel, which is why id 9 arrives twice.
    copy->receive_data(rest);
    parser->receive_data(rest);
    EXPECT_EQ(drain(rx).ids, (std::vector<std::uint32_t>{9, 9}));

    // A receiver subscribed through the copy sees what the original publishes.
    auto via_copy = copy->subscribe();
    parser->receive_data(main_app_frame(10));
    // This receiver joined after both items with id 9 and so gets only 10.
    EXPECT_EQ(drain(via_copy).ids, std::vector<std::uint32_t>{10});

    // The channel ends when the parser and every copy are gone.
    parser.reset();
    copy->receive_data(main_app_frame(11));
    // Item 10 was still waiting for this receiver, so it comes before 11. The state is Empty and
    // not Closed because the copy can still publish.
    const Drained open = drain(rx);
    EXPECT_EQ(open.ids, (std::vector<std::uint32_t>{10, 11}));
    EXPECT_EQ(open.end, zr::RecvError::Empty);
    copy->receive_data(main_app_frame(12));
    // The copy is the last sender. Item 12 was published before it went, so it is still delivered,
    // and only then does the receiver see Closed.
    copy.reset();
    const Drained last = drain(rx);
    EXPECT_EQ(last.ids, std::vector<std::uint32_t>{12});
    EXPECT_EQ(last.end, zr::RecvError::Closed);
}

// A published item keeps its frame's payload (inline for an EEG data frame, on the heap beyond)
// and its sample blocks refer into it; the item stands on its own once the parser is gone.
TEST(FramesParser, ItemsOwnTheirPayloadAndOutliveTheParser) {
    // The two block sizes put the whole payload on either side of the inline limit, so both ways
    // of storing it are checked.
    for (const std::size_t block : {std::size_t{108}, std::size_t{400}}) {
        SCOPED_TRACE(block);
        ecp::MainApp m;
        m.msg_id = 3;
        auto& data = m.eeg.emplace().data.emplace();
        std::uint8_t fill = 0;
        // Each block gets a different timestamp (0 to 3) and fill byte (1 to 4), so blocks that
        // were swapped or pointed at the wrong place would not compare equal.
        for (auto* s : {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4}) {
            auto& sample = s->emplace();
            sample.timestamp = fill;
            sample.data = zp::Bytes(block, ++fill);
        }
        std::optional<zp::MessageParser> parser(std::in_place, "dev", MsgType::Zorven);
        auto rx = parser->subscribe();
        const Bytes f = forge_frame(MsgType::Zorven, zp::encode_to_vec(m), 0, 2);
        feed(*parser, f);
        // The parser is gone before the item is read, so the checks below cannot lean on its
        // buffer.
        parser.reset();
        auto item = rx.try_recv();
        ASSERT_TRUE(item.ok());
        const auto payload = item.value()->payload();
        // The stored payload is the frame without its 11 header bytes and 2 CRC bytes.
        EXPECT_EQ(Bytes(payload.begin(), payload.end()), Bytes(f.begin() + 11, f.end() - 2));
        const auto& got = std::get<ecp::MainApp>(item.value()->message.message);
        EXPECT_EQ(got, m);
        for (const auto* s : {&got.eeg->data->sample_1, &got.eeg->data->sample_4}) {
            // The block must be a view whose whole range lies within the item's payload. A view
            // into the parser's buffer would have the right length but fail the two address
            // checks.
            EXPECT_TRUE((*s)->data.is_view());
            EXPECT_GE((*s)->data.data(), payload.data());
            EXPECT_LE((*s)->data.data() + (*s)->data.size(), payload.data() + payload.size());
        }
        EXPECT_EQ(rx.try_recv().error().kind, zr::RecvError::Closed);
    }
}

TEST(FramesParser, PublishesWithNoReceiverButItsOwn) {
    RecordCapture capture;
    zp::MessageParser parser("d", MsgType::Zorven);
    capture.take();
    // Without a subscriber from outside, publishing must not be treated as an error, so three
    // frames leave no line in the log.
    for (int i = 0; i < 3; ++i) {
        feed(parser, EXAMPLE);
    }
    EXPECT_TRUE(capture.lines(TARGET).empty());
    // The kept receiver holds the items; a late subscriber does not see them.
    auto late = parser.subscribe();
    EXPECT_EQ(late.try_recv().error().kind, zr::RecvError::Empty);
}

TEST(FramesDecode, ParseMessageByModulePair) {
    RecordCapture capture;
    struct Case {
        std::uint8_t source, destination;
        Bytes payload;
        std::string text;  // log text of the ParsedMessage or of the ProtoError
    };
    // Module 0 is the MCU, 1 is BLE and 2 is the app. A valid pair has the app on exactly one
    // side. If the app is the source, the destination is blamed, as for 2 and 2; if it is the
    // destination, the source is blamed, as for 3 and 2. With the app on neither side the pair as
    // a whole is refused. An empty payload is valid and decodes to a message of defaults.
    const Case cases[] = {
        {0, 2, {0x08, 0x05}, "Mcu2App(MainApp { msg_id: 5,"},
        {1, 2, {}, "Ble2App(BleApp { msg_id: 0,"},
        {2, 0, {0x08, 0x01}, "App2Mcu(AppMain { msg_id: 1,"},
        {2, 1, {0x08, 0x02}, "App2Ble(AppBle { msg_id: 2,"},
        {2, 2, {}, "InvalidDestinationModule(Zorven, 2)"},
        {3, 2, {}, "InvalidSourceModule(Zorven, 3)"},
        {1, 0, {}, "InvalidModule(Zorven, 1, 0)"},
        {3, 4, {}, "InvalidModule(Zorven, 3, 4)"},
    };
    for (const auto& c : cases) {
        auto r = zp::eeg_cap::parse_message(c.source, c.destination, c.payload);
        const std::string text = r.ok() ? fmt::format("{:?}", r.value()) : fmt::format("{:?}", r.error());
        // Compares only as many characters as expected, so the message cases can stop after the
        // first field.
        EXPECT_EQ(text.substr(0, c.text.size()), c.text);
    }
    EXPECT_TRUE(capture.lines("ze_zidev_ivo::proto::enums").empty());

    // An enumeration code without a name is no decoding failure.
    auto unnamed = zp::eeg_cap::parse_message(0, 2, Bytes{0x10, 0x09});
    // 10 09 is field 2 with value 9, a code without a name. Decoding keeps the raw number and
    // leaves it to later steps, such as the JSON form, to refuse it.
    ASSERT_TRUE(unnamed.ok());
    EXPECT_EQ(std::get<ecp::MainApp>(unnamed.value().message).err, 9);

    auto r = zp::eeg_cap::parse_message(0, 2, Bytes{0x08, 0x05});
    ASSERT_TRUE(r.ok());
    ecp::MainApp expected;
    expected.msg_id = 5;
    EXPECT_EQ(std::get<ecp::MainApp>(r.value().message), expected);
    EXPECT_EQ(fmt::format("{:?}", r.value()),
              "Mcu2App(MainApp { msg_id: 5, err: ConfigErrSuccess, eeg: None, imu: None, ota_resp: None, device_info: None })");
}

TEST(FramesDecode, DecodingFailureIsLoggedWithTheFullTypeName) {
    RecordCapture capture;
    // MainApp whose eeg field claims 5 bytes where 1 remains.
    const Bytes payload{0x1A, 0x05, 0x08};
    auto r = zp::eeg_cap::parse_message(0, 2, payload);
    ASSERT_FALSE(r.ok());
    // The decoder's failure is carried inside the error, so a caller can read its description and
    // path without parsing text.
    const auto* e = std::get_if<zp::proto_error::DecodingError>(&r.error().error);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->failure.description, "buffer underflow");
    EXPECT_EQ(fmt::format("{:?}", r.error()).rfind("DecodingError(DecodeFailure { description: \"buffer underflow\"", 0), 0u);
    const auto records = capture.take();
    const auto decode = std::find_if(records.begin(), records.end(),
                                     [](const auto& rec) { return rec.target == "ze_zidev_ivo::proto::enums"; });
    ASSERT_NE(decode, records.end());
    // The payload is listed in decimal: 26, 5, 8 are the bytes 1A, 05, 08.
    EXPECT_EQ(decode->message, "Decoding error for type ze_zidev_ivo::generated::eeg_cap_proto::MainApp: [26, 5, 8]");
    EXPECT_EQ(decode->level, ze_zidev_ivo::base::Level::Error);
    EXPECT_EQ(decode->file, "src/proto/enums.cpp");
    EXPECT_EQ(decode->line, 132u);
    // The failure passes through several levels but must be recorded under the decoder's target
    // once.
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& rec) { return rec.target == "ze_zidev_ivo::proto::enums"; }),
              1);

    // Through the parser: the record of the decoder, then the parser's own.
    zp::MessageParser parser("d", MsgType::Zorven);
    capture.take();
    feed(parser, forge_frame(MsgType::Zorven, payload, 0, 2));
    const auto lines = capture.lines(TARGET);
    // Only the parser's own record has this target; the decoder's record of the same failure is
    // filtered out here.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR Failed to parse message, error: DecodingError(DecodeFailure { description: \"buffer underflow\"", 0), 0u);
}

TEST(FramesDecode, ProtoErrorLogTexts) {
    using namespace zp::proto_error;
    struct Case {
        zp::ProtoError error;
        std::string text;
    };
    // Each text is the name of the error followed by its values in parentheses. Families appear by
    // name and versions and modules in decimal, so module 255 prints as a number and not as a
    // character. The message of a JsonError is printed without quotes.
    const Case cases[] = {
        {{UnknownProtoType{MsgType::Pellix}}, "UnknownProtoType(Pellix)"},
        {{UnsupportedHeaderVersion{MsgType::Zorven, 3}}, "UnsupportedHeaderVersion(Zorven, 3)"},
        {{UnsupportedPayloadVersion{MsgType::KOS, 9}}, "UnsupportedPayloadVersion(KOS, 9)"},
        {{InvalidSourceModule{MsgType::Zorven, 7}}, "InvalidSourceModule(Zorven, 7)"},
        {{InvalidDestinationModule{MsgType::Zorven, 255}}, "InvalidDestinationModule(Zorven, 255)"},
        {{InvalidModule{MsgType::TarnelV1_5, 1, 0}}, "InvalidModule(TarnelV1_5, 1, 0)"},
        {{JsonError{"Invalid variant 7"}}, "JsonError(Invalid variant 7)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("{:?}", c.error), c.text);
    }
}

// The JSON form of a parsed message, the one the msg_resp callback and a message stream use:
// each direction as its key around the message object; a code without a name fails it whole.
TEST(ParsedMessageJson, EachDirectionAsItsKey) {
    struct Case {
        zp::ParsedMessage message;
        std::string expected;  // empty: fails
    };
    // Fields at their default are left out, so an empty BleApp gives {} and a msg_id of 0 does not
    // appear. Codes are written as their full names, so wifi_status 9, which has none, has no JSON
    // form.
    const Case cases[] = {
        {{ecp::AppBle{.msg_id = 3}}, R"({"App2Ble":{"msgId":3}})"},
        {{ecp::BleApp{}}, R"({"Ble2App":{}})"},
        {{ecp::AppMain{.msg_id = 1, .eeg = ecp::EegAcqRequest{.enable = ecp::BoolValue{true}, .mode = 1}}},
         R"({"App2Mcu":{"msgId":1,"eeg":{"enable":{"value":true},"mode":"EEG_MODE_NORMAL"}}})"},
        {{ecp::MainApp{.msg_id = 5}}, R"({"Mcu2App":{"msgId":5}})"},
        {{ecp::BleApp{.wifi_status = 9}}, ""},
    };
    for (const Case& c : cases) {
        // The buffer starts with a brace, which shows that the function adds to existing text and
        // does not replace it.
        std::string out = "{";
        const zp::JsonResult written = zp::serialize_parsed_message(out, c.message);
        // On failure only the error is checked; the test makes no claim about what the buffer
        // holds by then.
        if (c.expected.empty()) {
            ASSERT_FALSE(written.ok());
            EXPECT_EQ(written.error().message, "Invalid variant 9");
        } else {
            ASSERT_TRUE(written.ok()) << c.expected;
            EXPECT_EQ(out, "{" + c.expected) << "appends to what the buffer holds";
        }
    }
}
