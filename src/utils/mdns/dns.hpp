// DNS messages as mDNS uses them (RFC 1035, 6762): a parser that takes any bytes from the network
// and either gives a whole message or refuses it, and an encoder for the messages we send.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace ze_zidev_ivo::utils::mdns {

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_AAAA = 28;
inline constexpr std::uint16_t TYPE_SRV = 33;
inline constexpr std::uint16_t CLASS_IN = 1;
// Top bit of the class: cache-flush in a record, unicast-response wanted in a question.
inline constexpr std::uint16_t CLASS_TOP_BIT = 0x8000;
inline constexpr std::uint16_t FLAG_RESPONSE = 0x8000;
inline constexpr std::uint16_t FLAG_AUTHORITATIVE = 0x0400;

inline constexpr std::size_t MAX_LABEL_LEN = 63;
// Wire length of a whole name, the final zero-length label included.
inline constexpr std::size_t MAX_NAME_LEN = 255;

// A domain name as its labels, which may hold any bytes (instance names often hold blanks and
// dots). == compares bytes; same_name() compares as DNS does, ignoring ASCII case.
struct Name {
    std::vector<std::string> labels;

    // "a.b.local.": labels joined by dots, with the trailing dot; "." for the root.
    std::string text() const;
    // The text form lower-cased: equal for names that compare equal.
    std::string key() const;
    // Splits at dots; empty labels are dropped. Only for names we write ourselves.
    static Name from_text(std::string_view text);
    // Bytes on the wire, uncompressed.
    std::size_t wire_len() const;

    friend bool operator==(const Name&, const Name&) = default;
};

bool same_name(const Name& a, const Name& b) noexcept;

struct Srv {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    Name target;
    friend bool operator==(const Srv&, const Srv&) = default;
};

// The character-strings of a TXT record, as they stand.
struct Txt {
    std::vector<std::string> strings;
    friend bool operator==(const Txt&, const Txt&) = default;
};

struct Other {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Other&, const Other&) = default;
};

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

// PTR holds its target name; unknown types keep their rdata bytes.
using RData = std::variant<Other, Name, Srv, Txt, Ipv4, Ipv6>;

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t qclass = CLASS_IN;  // top bit cleared
    bool unicast_response = false;
    friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t rclass = CLASS_IN;  // top bit cleared
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    RData data;
    friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const noexcept { return (flags & FLAG_RESPONSE) != 0; }
    friend bool operator==(const Message&, const Message&) = default;
};

enum class DnsError {
    Truncated = 1,      // the message ends inside a header, name, question or record
    BadLabel,           // a label type other than plain or pointer
    BadPointer,         // a compression pointer that does not point back before itself
    NameTooLong,        // more than 255 bytes, or too many labels or jumps
    BadRdata,           // rdata whose length does not fit its type
};
std::string_view dns_error_text(DnsError e) noexcept;

// Safe on any input: every length is checked against the bytes left, pointers only go backwards
// (so no loop), and the counts of the header only bound what is read, never what is allocated.
base::Result<Message, DnsError> parse_message(std::span<const std::uint8_t> bytes);

// Without compression. Every message that parse_message returns encodes, and parses back equal.
std::vector<std::uint8_t> encode_message(const Message& message);

}  // namespace ze_zidev_ivo::utils::mdns
