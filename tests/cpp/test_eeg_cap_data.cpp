/*
 * Tests the process-wide EEG and IMU sample buffers, from storing a message to taking rows out.
 * Storing compares the first sample of a message with the last stored number, logs breaks, appends
 * the samples and trims to the limit. Reading takes the newest rows, returns them oldest first and
 * decodes EEG packets with the configured gain. Since the buffers, limits and configuration
 * outlive a test, the fixture resets them all before each one.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "buffer_rows.hpp"
#include "eeg_cap/data.hpp"
#include "proto/eeg_cap/eeg_data.hpp"
#include "record_capture.hpp"

namespace ec = ze_zidev_ivo::eeg_cap;
namespace pe = ze_zidev_ivo::proto::eeg_cap;
using ze_test::RecordCapture;

namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::eeg_cap::data";

// A packet whose first channel holds the count `tag`, so rows can be told apart.
std::vector<std::uint8_t> packet(std::uint32_t tag) {
    // The tag is written as 24 bits, high byte first, into bytes 3 to 5; the other bytes stay
    // zero. Tag 0x012345 gives 01, 23, 45.
    std::vector<std::uint8_t> p(pe::EEG_PACKET_LEN, 0);
    p[3] = static_cast<std::uint8_t>(tag >> 16);
    p[4] = static_cast<std::uint8_t>(tag >> 8);
    p[5] = static_cast<std::uint8_t>(tag);
    return p;
}

// One message: its sample_1 .. sample_4 timestamps (nullopt = absent).
void store(std::initializer_list<std::optional<std::uint32_t>> stamps) {
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<std::optional<ec::SampleView>> views;
    for (const auto& s : stamps) {
        if (s) {
            // The mask clears the top bit of the 24-bit count, so large sequence numbers still
            // give a non-negative first channel.
            bytes.push_back(packet(*s & 0x7fffff));
        }
    }
    // Advances only for stamps that are present: with {nullopt, 9}, the view for 9 takes bytes[0].
    std::size_t b = 0;
    for (const auto& s : stamps) {
        if (s) {
            views.push_back(ec::SampleView{*s, bytes[b++]});
        } else {
            views.push_back(std::nullopt);
        }
    }
    // The first sample goes in separately even when absent, because the continuity check needs to
    // know that. Later gaps are dropped: {1, nullopt, 3} becomes first 1 and rest {3}.
    std::vector<ec::SampleView> rest;
    for (std::size_t i = 1; i < views.size(); ++i) {
        if (views[i]) {
            rest.push_back(*views[i]);
        }
    }
    ec::store_eeg_samples(views.empty() ? std::nullopt : views[0], rest);
}

// Picks the sequence number out of each row. An empty row would throw from at(0) instead of being
// skipped.
std::vector<double> seqs(const std::vector<std::vector<double>>& rows) {
    std::vector<double> out;
    for (const auto& r : rows) {
        out.push_back(r.at(0));
    }
    return out;
}

class EegData : public ::testing::Test {
protected:
    void SetUp() override {
        ec::set_eeg_buffer_len(ec::DEFAULT_BUFFER_LEN);
        ec::set_imu_buffer_len(ec::DEFAULT_BUFFER_LEN);
        ec::update_eeg_config({});
        ec::clear_eeg_buffer();
        ec::clear_imu_buffer();
    }
    RecordCapture capture;
};

}  // namespace

TEST_F(EegData, ContinuityRecords) {
    struct Case {
        std::vector<std::vector<std::optional<std::uint32_t>>> messages;
        std::vector<std::string> records;
    };
    // A message continues the sequence when its sample_1 is the last stored number plus one in 32
    // bits, so 4294967295 is properly followed by 0. Among the continuous cases, 0, 1000 and 2000
    // log an INFO line while 5, 32 and 2001 log nothing.
    const Case cases[] = {
        // First message into an empty buffer: nothing to compare with.
        {{{5, 9, 2, 100}}, {}},
        {{{996, 997, 998, 999}, {1000}}, {"INFO EEG SeqNum: 1000"}},
        {{{998, 999}, {1002}}, {"WARN EEG SeqNum not continuous: 999 -> 1002"}},
        {{{4294967295u}, {0}}, {"INFO EEG SeqNum: 0"}},
        {{{1, 2, 3, 4}, {5, 6, 7, 8}}, {}},
        // A gap inside one message is not checked.
        {{{1, 2, 30, 31}, {32}}, {}},
        // The same numbers twice (two dispatch tasks) are breaks.
        {{{10, 11, 12, 13}, {10, 11, 12, 13}}, {"WARN EEG SeqNum not continuous: 13 -> 10"}},
        // Without sample_1 there is no check.
        {{{1, 2}, {std::nullopt, 9}}, {}},
        {{{1, 2}, {std::nullopt, 9}, {50}}, {"WARN EEG SeqNum not continuous: 9 -> 50"}},
        {{{1999}, {2000}, {2001}}, {"INFO EEG SeqNum: 2000"}},
    };
    for (const Case& c : cases) {
        // An empty buffer has no last number, so a case cannot be compared with the end of the
        // previous one. The records are dropped as well.
        ec::clear_eeg_buffer();
        capture.take();
        std::size_t stored = 0;
        for (const auto& m : c.messages) {
            std::vector<std::optional<std::uint32_t>> stamps = m;
            // The helper takes an initializer_list, which cannot be built from a vector of
            // run-time length, so each length is spelled out.
            switch (stamps.size()) {
                case 1: store({stamps[0]}); break;
                case 2: store({stamps[0], stamps[1]}); break;
                case 3: store({stamps[0], stamps[1], stamps[2]}); break;
                case 4: store({stamps[0], stamps[1], stamps[2], stamps[3]}); break;
            }
            for (const auto& s : stamps) {
                stored += s.has_value();
            }
        }
        EXPECT_EQ(capture.lines(TARGET), c.records) << "case with " << c.messages.size() << " msgs";
        // A sample that breaks the sequence is stored all the same.
        EXPECT_EQ(ec::eeg_buffer_size(), stored);
    }
}

TEST_F(EegData, LimitsApplyWhenStoring) {
    struct Case {
        std::uint64_t limit;
        std::vector<double> kept;
    };
    // The newest samples win: limit 3 with {1, 2, 3, 4} drops 1, and limit 0 keeps nothing.
    const Case cases[] = {{0, {}}, {3, {2, 3, 4}}, {4, {1, 2, 3, 4}}, {1000, {1, 2, 3, 4}}};
    for (const Case& c : cases) {
        ec::clear_eeg_buffer();
        ec::set_eeg_buffer_len(c.limit);
        store({1, 2, 3, 4});
        EXPECT_EQ(seqs(ze_test::eeg_rows(100, true)), c.kept) << c.limit;
    }
    // Lowering the limit trims only at the next store.
    ec::set_eeg_buffer_len(1000);
    store({1, 2, 3, 4});
    ec::set_eeg_buffer_len(2);
    EXPECT_EQ(ec::eeg_buffer_size(), 4u);
    // One store may have to evict several rows: four are held, a fifth arrives, and 1, 2 and 3 all
    // go.
    store({5});
    EXPECT_EQ(seqs(ze_test::eeg_rows(100, true)), (std::vector<double>{4, 5}));
}

TEST_F(EegData, TakeSelectionAndRemoval) {
    store({1, 2, 3, 4});
    store({5});
    // Without the clean flag only the returned rows leave the buffer, so repeated calls walk
    // backwards: 4 and 5, then 2 and 3, with 1 left behind.
    EXPECT_EQ(seqs(ze_test::eeg_rows(2, false)), (std::vector<double>{4, 5}));
    EXPECT_EQ(seqs(ze_test::eeg_rows(2, false)), (std::vector<double>{2, 3}));
    EXPECT_EQ(ec::eeg_buffer_size(), 1u);
    store({6, 7});
    // With the clean flag the rest goes too: 7 is returned, and the older 1 and 6 are discarded.
    EXPECT_EQ(seqs(ze_test::eeg_rows(1, true)), (std::vector<double>{7}));
    EXPECT_EQ(ec::eeg_buffer_size(), 0u);

    store({1, 2, 3});
    // A count of zero returns no rows, yet the clean flag still empties the buffer.
    EXPECT_TRUE(ze_test::eeg_rows(0, true).empty());
    EXPECT_EQ(ec::eeg_buffer_size(), 0u);
    store({1, 2, 3});
    EXPECT_TRUE(ze_test::eeg_rows(0, false).empty());
    EXPECT_EQ(ec::eeg_buffer_size(), 3u);
    for (bool clean : {false, true}) {
        ec::clear_eeg_buffer();
        store({1, 2, 3});
        // A count beyond the size is cut to what is there; computing a start position as size
        // minus count would wrap around.
        EXPECT_EQ(seqs(ze_test::eeg_rows(UINT64_MAX, clean)), (std::vector<double>{1, 2, 3}));
        EXPECT_EQ(ec::eeg_buffer_size(), 0u);
    }
}

TEST_F(EegData, RingWrapsAndKeepsOrder) {
    ec::set_eeg_buffer_len(5);
    for (std::uint32_t s = 0; s < 100; s += 4) {
        store({s, s + 1, s + 2, s + 3});
        // Removes the newest row after messages 0, 12, 24 and so on up to 84. The second condition
        // matters for the last message: 96 is also a multiple of 12, and taking 99 there would
        // leave four rows for the final check.
        if (s % 12 == 0 && s < 90) {
            // Taking from the back in the middle of the wrapped region.
            const auto rows = ze_test::eeg_rows(1, false);
            ASSERT_EQ(seqs(rows), (std::vector<double>{double(s + 3)}));
        }
    }
    // Messages 88, 92 and 96 refill the ring after the last removal, so it holds 95 to 99.
    const auto rows = ze_test::eeg_rows(10, true);
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], 95.0 + static_cast<double>(i));
        // The bytes travel with their own sequence number: channel 0 holds the tag.
        EXPECT_EQ(rows[i][1], (95.0 + static_cast<double>(i)) * pe::eeg_count_scale(0) * 1e6);
    }
}

namespace {

// The 32 values decode_eeg_packet gives for a good packet.
std::vector<double> decoded(const std::vector<std::uint8_t>& data, std::int32_t gain) {
    std::array<double, pe::EEG_CHANNELS> values;
    // Decoding fills the uninitialised array, so this helper must be given packets that decode.
    EXPECT_TRUE(pe::decode_eeg_packet(data, gain, values));
    return std::vector<double>(values.begin(), values.end());
}

}  // namespace

TEST_F(EegData, RowsDecodeWithStoredGain) {
    store({7});
    auto rows = ze_test::eeg_rows(1, false);
    ASSERT_EQ(rows.size(), 1u);
    // One sequence number followed by 32 channel values.
    ASSERT_EQ(rows[0].size(), 33u);
    // No configuration received: gain code 0, factor 6.
    EXPECT_EQ(std::vector<double>(rows[0].begin() + 1, rows[0].end()), decoded(packet(7), 4));

    // The middle code is the gain, as the comparison with decoding at 7 shows. It is set before
    // storing because a changed configuration empties the buffer.
    ec::update_eeg_config({1, 7, 1});
    store({8});
    rows = ze_test::eeg_rows(1, false);
    EXPECT_EQ(std::vector<double>(rows[0].begin() + 1, rows[0].end()), decoded(packet(8), 7));

    // A packet of the wrong length is stored unchanged and reads as the sequence number alone.
    const std::vector<std::uint8_t> short_packet(30, 1);
    ec::store_eeg_samples(ec::SampleView{9, short_packet}, {});
    // Clears records made while storing, so the length message checked below has to come from the
    // read.
    capture.take();
    rows = ze_test::eeg_rows(1, false);
    EXPECT_EQ(rows, (std::vector<std::vector<double>>{{9.0}}));
    const auto records = capture.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Invalid data length: 30");
}

TEST_F(EegData, ConfigChangeEmptiesBuffer) {
    struct Case {
        ec::EegConfigCodes codes;
        bool changed;
    };
    // Sets the starting point: each case is compared with the configuration left by the one before
    // it, so their order matters.
    ec::update_eeg_config({1, 7, 1});
    const Case cases[] = {
        {{1, 7, 1}, false},
        {{1, 7, 2}, true},
        {{1, 7, 2}, false},
        {{2, 7, 2}, true},
        {{2, 3, 2}, true},
        {{-5, 99, 2}, true},
    };
    for (const Case& c : cases) {
        store({1, 2});
        // A change in one of the three codes is enough. The values are not range-checked: -5 and
        // 99 are kept and read back as given.
        EXPECT_EQ(ec::update_eeg_config(c.codes), c.changed);
        EXPECT_EQ(ec::eeg_buffer_size(), c.changed ? 0u : 2u);
        EXPECT_EQ(ec::eeg_config(), c.codes);
        ec::clear_eeg_buffer();
    }
}

TEST_F(EegData, ImuRowsAndLimits) {
    // Fills the fixed array from the front and counts in len, so the list must not exceed the
    // array's capacity.
    const auto row = [](std::initializer_list<float> v) {
        ec::ImuRow r;
        for (float f : v) {
            r.values[r.len++] = f;
        }
        return r;
    };
    // 16777216 is 2 to the power 24, up to which a float holds each whole number exactly.
    ec::store_imu_row(row({16777216.0f}));
    ec::store_imu_row(row({1, 0.1f, 0.2f, 0.3f}));
    ec::store_imu_row(row({2, 1, 2, 3, 4, 5, 6}));
    ec::store_imu_row(row({3, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    const auto rows = ze_test::imu_rows(2, false);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].size(), 7u);
    EXPECT_EQ(rows[1].size(), 10u);
    const auto rest = ze_test::imu_rows(10, false);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0], (std::vector<double>{16777216.0}));
    // The values were stored as float and widened on reading, so the expectation is double(0.1f),
    // which differs from 0.1.
    EXPECT_EQ(rest[1], (std::vector<double>{1.0, double(0.1f), double(0.2f), double(0.3f)}));

    ec::set_imu_buffer_len(3);
    for (int i = 0; i < 5; ++i) {
        ec::store_imu_row(row({float(i)}));
    }
    EXPECT_EQ(ze_test::imu_rows(10, true), (std::vector<std::vector<double>>{{2.0}, {3.0}, {4.0}}));
    // Limit 0 discards a row in the same call that stores it.
    ec::set_imu_buffer_len(0);
    ec::store_imu_row(row({1}));
    EXPECT_EQ(ec::imu_buffer_size(), 0u);
    ec::set_imu_buffer_len(10);
    ec::store_imu_row(row({1}));
    ec::clear_imu_buffer();
    EXPECT_TRUE(ze_test::imu_rows(10, true).empty());
}

TEST_F(EegData, StoresFromSchemaMessages) {
    namespace ecp = ze_zidev_ivo::eeg_cap_proto;
    ecp::EegData data;
    data.sample_2 = ecp::EegSample{5, packet(5)};
    data.sample_4 = ecp::EegSample{6, packet(6)};
    ec::store_eeg_data(data);
    // Samples 2 and 4 still hold 5 and 6, so the second store adds 9, 5, 6. The 9 is compared with
    // the stored 6 and warns; the step back from 9 to 5 lies inside the message and does not.
    data.sample_1 = ecp::EegSample{9, packet(9)};
    ec::store_eeg_data(data);
    EXPECT_EQ(capture.lines(TARGET), (std::vector<std::string>{"WARN EEG SeqNum not continuous: 6 -> 9"}));
    EXPECT_EQ(seqs(ze_test::eeg_rows(10, true)), (std::vector<double>{5, 6, 9, 5, 6}));

    struct Case {
        ecp::ImuData data;
        std::vector<double> row;
    };
    const ecp::ImuValue a{1.5f, -2.0f, 0.1f, 1};
    const ecp::ImuValue g{4, 5, 6, 2};
    const ecp::ImuValue m{7, 8, 9, 0};
    // A row is the timestamp followed by the vectors that are present, in the order accel, gyro,
    // mag. An absent one is left out, not filled with zeros, so accel and mag give 1 + 3 + 3 = 7
    // values. The timestamp passes through float, which rounds 16777217 to 16777216. The
    // coefficient and frequency fields do not alter the values.
    const Case cases[] = {
        {{.timestamp = 16777217}, {16777216.0}},
        {{.timestamp = 4294967295u, .gyro = g}, {4294967296.0, 4, 5, 6}},
        {{.timestamp = 3, .accel = a, .mag = m, .acc_coefficient = 9, .freq = 2}, {3, 1.5, -2, double(0.1f), 7, 8, 9}},
        {{.timestamp = 2, .accel = a, .gyro = g, .mag = m}, {2, 1.5, -2, double(0.1f), 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        ec::store_imu_data(c.data);
    }
    // Rows come back oldest first, so index i lines up with the case that stored it.
    const auto rows = ze_test::imu_rows(10, true);
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i], cases[i].row) << i;
    }
}
