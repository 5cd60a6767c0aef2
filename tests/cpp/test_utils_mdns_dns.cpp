// DNS message parser and encoder: real responses, compression, and hostile input.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/mdns/dns.hpp"

namespace m = ze_zidev_ivo::utils::mdns;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Writes each label as a length byte and its characters, then a zero for the root. Lengths are not
// checked, so labels must stay within 63 bytes to be read back as labels.
void put_name(Bytes& b, std::initializer_list<std::string> labels) {
    for (const auto& l : labels) {
        b.push_back(static_cast<std::uint8_t>(l.size()));
        b.insert(b.end(), l.begin(), l.end());
    }
    b.push_back(0);
}
// High byte first, as DNS wants: 0x8400 becomes 84 00.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
// High half first, so a TTL of 4500 becomes 00 00 11 94.
void put32(Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
}
// Twelve bytes: an id of zero, the flags and four counts. The counts are written as given and need
// not match what follows, which the refusal cases make use of.
Bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
    Bytes b;
    put16(b, 0);
    put16(b, flags);
    put16(b, qd);
    put16(b, an);
    put16(b, ns);
    put16(b, ar);
    return b;
}

// A response as responders send it: PTR answer, then SRV, TXT, A and AAAA, with compression
// pointers into earlier names (the type at 12, the instance at the PTR's rdata).
Bytes compressed_response() {
    // 0x8400 marks an authoritative response. The counts announce one answer and four additional
    // records, and must be kept in step with the blocks below.
    Bytes b = header(0x8400, 0, 1, 0, 4);
    const std::size_t type_at = b.size();  // 12
    put_name(b, {"_kelvora-eeg", "_tcp", "local"});
    put16(b, m::TYPE_PTR);
    put16(b, 1);
    put32(b, 4500);
    // Length of the rdata that follows: one length byte, the five characters of "cap A" and a
    // two-byte pointer.
    put16(b, 8);
    const std::size_t instance_at = b.size();
    b.insert(b.end(), {5, 'c', 'a', 'p', ' ', 'A'});
    // A pointer is two set top bits and an offset from the start of the message. The offset is put
    // in the second byte alone, so names pointed to must begin below 256.
    b.insert(b.end(), {0xc0, static_cast<std::uint8_t>(type_at)});
    // SRV
    b.insert(b.end(), {0xc0, static_cast<std::uint8_t>(instance_at)});
    put16(b, m::TYPE_SRV);
    // Class IN with the top bit set, which in a response means cache-flush. The parser has to
    // split the two.
    put16(b, 0x8001);
    put32(b, 120);
    // Six bytes for priority, weight and port, five for the label "host" and two for the pointer.
    put16(b, 6 + 5 + 2);
    put16(b, 0);
    put16(b, 0);
    put16(b, 4242);
    const std::size_t host_at = b.size();
    // Adding 18 steps over "_kelvora-eeg" (13 bytes with its length) and "_tcp" (5), so the
    // pointer lands on "local" at offset 30.
    b.insert(b.end(), {4, 'h', 'o', 's', 't', 0xc0, static_cast<std::uint8_t>(type_at + 18)});  // host.local.
    // TXT
    b.insert(b.end(), {0xc0, static_cast<std::uint8_t>(instance_at)});
    put16(b, m::TYPE_TXT);
    put16(b, 0x8001);
    put32(b, 4500);
    put16(b, 1 + 7 + 1 + 8);
    b.insert(b.end(), {7, 's', 'n', '=', 'A', 'B', 'C', 'D'});
    b.insert(b.end(), {8, 'm', 'o', 'd', 'e', 'l', '=', 'Z', '1'});
    // A
    b.insert(b.end(), {0xc0, static_cast<std::uint8_t>(host_at)});
    put16(b, m::TYPE_A);
    put16(b, 0x8001);
    put32(b, 120);
    put16(b, 4);
    b.insert(b.end(), {198, 51, 100, 7});
    // AAAA
    b.insert(b.end(), {0xc0, static_cast<std::uint8_t>(host_at)});
    put16(b, m::TYPE_AAAA);
    put16(b, 0x8001);
    put32(b, 120);
    put16(b, 16);
    b.insert(b.end(), {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
    return b;
}

}  // namespace

TEST(DnsParse, CompressedResponseDecodesEveryRecord) {
    const Bytes b = compressed_response();
    auto parsed = m::parse_message(b);
    // Stops here on failure, since value() is read straight after.
    ASSERT_TRUE(parsed.ok()) << m::dns_error_text(parsed.error());
    const m::Message& msg = parsed.value();
    EXPECT_TRUE(msg.is_response());
    ASSERT_EQ(msg.answers.size(), 1u);
    ASSERT_EQ(msg.additionals.size(), 4u);

    EXPECT_EQ(msg.answers[0].name.text(), "_kelvora-eeg._tcp.local.");
    EXPECT_EQ(std::get<m::Name>(msg.answers[0].data).text(), "cap A._kelvora-eeg._tcp.local.");
    // The PTR was written with plain class 1, so the flag must come out false here and true for
    // the SRV.
    EXPECT_FALSE(msg.answers[0].cache_flush);

    const auto& srv = msg.additionals[0];
    EXPECT_TRUE(srv.cache_flush);
    EXPECT_EQ(srv.rclass, m::CLASS_IN);
    EXPECT_EQ(srv.ttl, 120u);
    EXPECT_EQ(std::get<m::Srv>(srv.data).port, 4242);
    EXPECT_EQ(std::get<m::Srv>(srv.data).target.text(), "host.local.");
    EXPECT_EQ(std::get<m::Txt>(msg.additionals[1].data).strings, (std::vector<std::string>{"sn=ABCD", "model=Z1"}));
    EXPECT_EQ(msg.additionals[2].name.text(), "host.local.");
    EXPECT_EQ(std::get<m::Ipv4>(msg.additionals[2].data), (m::Ipv4{198, 51, 100, 7}));
    EXPECT_EQ(std::get<m::Ipv6>(msg.additionals[3].data)[15], 7);

    // Re-encoded without compression, it parses to the same message.
    auto again = m::parse_message(m::encode_message(msg));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), msg);
}

TEST(DnsParse, QueryWithUnicastBitAndUnknownRecordType) {
    Bytes b = header(0, 1, 1);
    put_name(b, {"_kelvora-eeg", "_tcp", "local"});
    put16(b, m::TYPE_PTR);
    // The same top bit as in a record's class, but in a question it asks for a unicast reply. It
    // must not remain in qclass.
    put16(b, 0x8001);
    put_name(b, {"x", "local"});
    put16(b, 99);  // unknown type keeps its bytes
    put16(b, 1);
    put32(b, 10);
    put16(b, 3);
    b.insert(b.end(), {1, 2, 3});
    auto parsed = m::parse_message(b);
    ASSERT_TRUE(parsed.ok());
    EXPECT_FALSE(parsed.value().is_response());
    EXPECT_TRUE(parsed.value().questions[0].unicast_response);
    EXPECT_EQ(parsed.value().questions[0].qclass, m::CLASS_IN);
    EXPECT_EQ(std::get<m::Other>(parsed.value().answers[0].data).bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(DnsParse, HostileInputIsRefused) {
    struct Case {
        const char* what;
        Bytes bytes;
        m::DnsError error;
    };
    // The name starts right after the header, at offset 12, which the pointer cases rely on:
    // {0xc0, 12} names itself, and {1, 'a', 0xc0, 12} returns to its own label. Type and class
    // follow even a broken name, so {9, 'a'} has five bytes after its length, still short of nine.
    auto with_question = [](Bytes name) {
        Bytes b = header(0, 1, 0);
        b.insert(b.end(), name.begin(), name.end());
        put16(b, 1);
        put16(b, 1);
        return b;
    };
    // The stated rdata length is separate from the bytes supplied, so a case can make them
    // disagree in either direction.
    auto with_record = [](std::uint16_t type, std::uint16_t rdlen, Bytes rdata) {
        Bytes b = header(0x8400, 0, 1);
        put_name(b, {"a", "local"});
        put16(b, type);
        put16(b, 1);
        put32(b, 120);
        put16(b, rdlen);
        b.insert(b.end(), rdata.begin(), rdata.end());
        return b;
    };
    // Five labels of 63 bytes make 321 bytes on the wire. Each label is legal by itself, so just
    // the limit on the whole name is broken.
    Bytes long_name;
    for (int i = 0; i < 5; ++i) {
        long_name.push_back(63);
        long_name.insert(long_name.end(), 63, 'x');
    }
    long_name.push_back(0);

    // Truncated means the message itself runs out; BadRdata means the bytes are there but do not
    // fit the stated length. A PTR with length 2 and a three-byte name is the second kind, as is
    // one with length 4, where a byte is left over.
    const Case cases[] = {
        {"empty", {}, m::DnsError::Truncated},
        {"short header", {0, 0, 0, 0, 0}, m::DnsError::Truncated},
        {"counts promise more than is there", header(0x8400, 0, 65535), m::DnsError::Truncated},
        {"pointer to itself", with_question({0xc0, 12}), m::DnsError::BadPointer},
        {"pointer forward", with_question({0xc0, 40, 0}), m::DnsError::BadPointer},
        {"loop through two pointers", with_question({1, 'a', 0xc0, 12}), m::DnsError::BadPointer},
        {"pointer cut in half", with_question({0xc0}), m::DnsError::Truncated},
        {"label past the end", with_question({9, 'a'}), m::DnsError::Truncated},
        {"name without its end", with_question({1, 'a'}), m::DnsError::Truncated},
        {"extended label type", with_question({0x41, 0}), m::DnsError::BadLabel},
        {"name over 255 bytes", with_question(long_name), m::DnsError::NameTooLong},
        {"A of 3 bytes", with_record(m::TYPE_A, 3, {1, 2, 3}), m::DnsError::BadRdata},
        {"AAAA of 4 bytes", with_record(m::TYPE_AAAA, 4, {1, 2, 3, 4}), m::DnsError::BadRdata},
        {"rdata past the end", with_record(m::TYPE_A, 4, {1, 2}), m::DnsError::Truncated},
        {"TXT string past its rdata", with_record(m::TYPE_TXT, 2, {5, 'a'}), m::DnsError::BadRdata},
        {"SRV too short", with_record(m::TYPE_SRV, 6, {0, 0, 0, 0, 0, 1}), m::DnsError::BadRdata},
        {"PTR name longer than its rdata", with_record(m::TYPE_PTR, 2, {1, 'a', 0}), m::DnsError::BadRdata},
        {"PTR name shorter than its rdata", with_record(m::TYPE_PTR, 4, {1, 'a', 0, 0}), m::DnsError::BadRdata},
    };
    for (const auto& c : cases) {
        auto parsed = m::parse_message(c.bytes);
        ASSERT_FALSE(parsed.ok()) << c.what;
        EXPECT_EQ(parsed.error(), c.error) << c.what << ": " << m::dns_error_text(parsed.error());
    }
}

TEST(DnsParse, EveryTruncationOfARealResponseFailsCleanly) {
    const Bytes b = compressed_response();
    // Stops one short of the full size, which parses. The header promises five records, so each
    // shorter prefix lacks part of one.
    for (std::size_t n = 0; n < b.size(); ++n) {
        EXPECT_FALSE(m::parse_message(std::span(b.data(), n)).ok()) << n;
    }
}

TEST(DnsName, ComparisonIgnoresAsciiCaseOnly) {
    const m::Name a = m::Name::from_text("Cap._Kelvora-EEG._tcp.local.");
    // Differs from the first in case and also lacks the final dot, which from_text accepts as the
    // same name.
    const m::Name b = m::Name::from_text("cap._kelvora-eeg._TCP.LOCAL");
    EXPECT_TRUE(m::same_name(a, b));
    EXPECT_EQ(a.key(), b.key());
    // Plain equality compares the spelling, so lookups that should ignore case need same_name() or
    // key().
    EXPECT_FALSE(a == b);
    // The second bytes, 0x84 and 0xa4, are 0x20 apart like an ASCII capital and its small letter,
    // so a careless fold would merge them.
    EXPECT_FALSE(m::same_name(m::Name{{"\xc3\x84"}}, m::Name{{"\xc3\xa4"}}));  // Ä and ä differ
    EXPECT_EQ(m::Name{}.text(), ".");
    // One byte for the root, then each label with its length byte, 29 in all.
    EXPECT_EQ(a.wire_len(), 1u + 4 + 13 + 5 + 6);
}
