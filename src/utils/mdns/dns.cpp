/*
 * Turns packet bytes into a Message and back. parse_message() moves one Reader through the header,
 * the questions and the three record sections; parse_records() reads the fixed fields and
 * parse_rdata() the part that depends on the type. The first error ends the parse with no partial
 * message. encode_message() does the reverse through Writer, which writes names in full, never as
 * pointers.
 */
#include "utils/mdns/dns.hpp"

#include <algorithm>
#include <optional>

namespace ze_zidev_ivo::utils::mdns {

namespace {

// Touches only the bytes A to Z, whatever the locale, so UTF-8 in instance names stays as it is.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Jumps allowed in one name: each must go strictly backwards, so this only bounds the work.
constexpr int MAX_JUMPS = 128;

// A cursor over the whole message rather than one record, since compression pointers lead back to
// earlier bytes. pos_ must not pass the end: left() subtracts unsigned values and would wrap
// around. The integer readers take big-endian values and leave the position alone when they fail.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t pos() const noexcept { return pos_; }
    std::size_t left() const noexcept { return bytes_.size() - pos_; }

    bool u8(std::uint8_t& v) {
        if (left() < 1) {
            return false;
        }
        v = bytes_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (left() < 2) {
            return false;
        }
        v = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (left() < 4) {
            return false;
        }
        v = static_cast<std::uint32_t>(bytes_[pos_]) << 24 | static_cast<std::uint32_t>(bytes_[pos_ + 1]) << 16 |
            static_cast<std::uint32_t>(bytes_[pos_ + 2]) << 8 | bytes_[pos_ + 3];
        pos_ += 4;
        return true;
    }
    // Has no check of its own: the caller must know that n bytes are left. parse_rdata() makes
    // sure by comparing rdlen with left(), and each TXT string length with the end of the rdata.
    std::span<const std::uint8_t> take(std::size_t n) {
        auto s = bytes_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

    // A name at the current position; the position moves past its in-place part only.
    std::optional<DnsError> name(Name& out) {
        // Example: at offset 40 stand 01 'a' c0 0c. The label is taken, then the pointer gives
        // target 12, below run_start 40; reading goes on at 12, and a later pointer must aim below
        // 12. pos_ ends at 44, just after the pointer. On an error pos_ is unchanged, but out may
        // hold some labels.
        out.labels.clear();
        std::size_t p = pos_;
        std::size_t wire = 1;  // the final zero-length label
        std::optional<std::size_t> resume;
        int jumps = 0;
        // Pointers must land before the start of the run of labels they continue.
        std::size_t run_start = pos_;
        for (;;) {
            if (p >= bytes_.size()) {
                return DnsError::Truncated;
            }
            const std::uint8_t len = bytes_[p];
            if (len == 0) {
                ++p;
                break;
            }
            const std::uint8_t kind = len & 0xc0;
            if (kind == 0xc0) {
                if (p + 1 >= bytes_.size()) {
                    return DnsError::Truncated;
                }
                // The low six bits of the first byte and the whole second byte form an offset from
                // the start of the message: c1 05 gives 0x105, or 261.
                const std::size_t target = static_cast<std::size_t>(len & 0x3f) << 8 | bytes_[p + 1];
                if (target >= run_start) {
                    return DnsError::BadPointer;
                }
                if (++jumps > MAX_JUMPS) {
                    return DnsError::NameTooLong;
                }
                // Only the first pointer sets the place to go on from; later ones are met
                // elsewhere in the message.
                if (!resume) {
                    resume = p + 2;
                }
                p = target;
                run_start = target;
                continue;
            }
            // Top bits 01 and 10 are neither a plain label nor a pointer. A length that passes is
            // 1 to 63.
            if (kind != 0) {
                return DnsError::BadLabel;
            }
            if (p + 1 + len > bytes_.size()) {
                return DnsError::Truncated;
            }
            // Labels reached through pointers count too, so the name also fits when written in
            // full. 127 one-byte labels give 1 + 127 * 2 = 255 and pass; one more gives 257 and is
            // refused.
            wire += 1 + static_cast<std::size_t>(len);
            if (wire > MAX_NAME_LEN) {
                return DnsError::NameTooLong;
            }
            out.labels.emplace_back(reinterpret_cast<const char*>(bytes_.data() + p + 1), len);
            p += 1 + static_cast<std::size_t>(len);
        }
        pos_ = resume ? *resume : p;
        return std::nullopt;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// On success the reader stands exactly at the end of the rdata, where the next record begins.
std::optional<DnsError> parse_rdata(Reader& r, std::uint16_t type, std::uint16_t rdlen, RData& out) {
    if (r.left() < rdlen) {
        return DnsError::Truncated;
    }
    const std::size_t end = r.pos() + rdlen;
    switch (type) {
        case TYPE_A: {
            if (rdlen != 4) {
                return DnsError::BadRdata;
            }
            Ipv4 a{};
            std::ranges::copy(r.take(4), a.begin());
            out = a;
            return std::nullopt;
        }
        case TYPE_AAAA: {
            if (rdlen != 16) {
                return DnsError::BadRdata;
            }
            Ipv6 a{};
            std::ranges::copy(r.take(16), a.begin());
            out = a;
            return std::nullopt;
        }
        case TYPE_PTR: {
            Name target;
            if (auto e = r.name(target)) {
                return e == DnsError::Truncated ? DnsError::BadRdata : e;
            }
            // name() is bounded by the message, not by rdlen, so a target that runs past the rdata
            // or stops short of it is caught only here.
            if (r.pos() != end) {
                return DnsError::BadRdata;
            }
            out = std::move(target);
            return std::nullopt;
        }
        case TYPE_SRV: {
            Srv srv;
            // Three 16-bit fields and a name of at least one byte, the root, make 7.
            if (rdlen < 7 || !r.u16(srv.priority) || !r.u16(srv.weight) || !r.u16(srv.port)) {
                return DnsError::BadRdata;
            }
            if (auto e = r.name(srv.target)) {
                return e == DnsError::Truncated ? DnsError::BadRdata : e;
            }
            if (r.pos() != end) {
                return DnsError::BadRdata;
            }
            out = std::move(srv);
            return std::nullopt;
        }
        case TYPE_TXT: {
            Txt txt;
            // With rdlen 5 the bytes 03 'a' '=' '1' 00 give the string a=1 and an empty one. Empty
            // strings are kept, so the record encodes back to the same bytes; rdlen 0 gives no
            // strings.
            while (r.pos() < end) {
                std::uint8_t len = 0;
                (void)r.u8(len);
                if (r.pos() + len > end) {
                    return DnsError::BadRdata;
                }
                const auto s = r.take(len);
                txt.strings.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
            }
            out = std::move(txt);
            return std::nullopt;
        }
        default: {
            const auto s = r.take(rdlen);
            out = Other{{s.begin(), s.end()}};
            return std::nullopt;
        }
    }
}

// The 11 bytes are a root name (1), type (2), class (2), TTL (4) and rdata length (2). A count of
// 65535 with 110 bytes left thus reserves 10 records, and the loop ends with an error once the
// bytes run out.
std::optional<DnsError> parse_records(Reader& r, std::uint16_t count, std::vector<Record>& out) {
    // Each record takes at least 11 bytes, so a lying count cannot make us reserve much.
    out.reserve(std::min<std::size_t>(count, r.left() / 11));
    for (std::uint16_t i = 0; i < count; ++i) {
        Record rec;
        if (auto e = r.name(rec.name)) {
            return e;
        }
        std::uint16_t rclass = 0;
        std::uint16_t rdlen = 0;
        if (!r.u16(rec.type) || !r.u16(rclass) || !r.u32(rec.ttl) || !r.u16(rdlen)) {
            return DnsError::Truncated;
        }
        rec.cache_flush = (rclass & CLASS_TOP_BIT) != 0;
        rec.rclass = rclass & ~CLASS_TOP_BIT;
        if (auto e = parse_rdata(r, rec.type, rdlen, rec.data)) {
            return e;
        }
        out.push_back(std::move(rec));
    }
    return std::nullopt;
}

// Appends big-endian fields to out and checks no lengths. Labels must have 1 to 63 bytes, since 0
// would end the name and the top two bits mark a pointer; a TXT string must have at most 255, as
// its length is one byte.
class Writer {
public:
    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
    void name(const Name& n) {
        for (const auto& l : n.labels) {
            u8(static_cast<std::uint8_t>(l.size()));
            bytes(l);
        }
        u8(0);
    }
    void record(const Record& rec) {
        name(rec.name);
        u16(rec.type);
        u16(static_cast<std::uint16_t>(rec.rclass | (rec.cache_flush ? CLASS_TOP_BIT : 0)));
        u32(rec.ttl);
        // The rdata length is known only once the rdata is written, so two zero bytes hold its
        // place until then. An index is kept because the vector may reallocate. An SRV with target
        // h.local. writes 6 + 9 bytes, so len becomes 15, the length field itself not counted.
        const std::size_t len_at = out.size();
        u16(0);
        // The layout follows the alternative held in data, not rec.type, so the two must agree.
        // The last branch takes both address arrays.
        std::visit(
            [this](const auto& d) {
                using D = std::decay_t<decltype(d)>;
                if constexpr (std::is_same_v<D, Other>) {
                    out.insert(out.end(), d.bytes.begin(), d.bytes.end());
                } else if constexpr (std::is_same_v<D, Name>) {
                    name(d);
                } else if constexpr (std::is_same_v<D, Srv>) {
                    u16(d.priority);
                    u16(d.weight);
                    u16(d.port);
                    name(d.target);
                } else if constexpr (std::is_same_v<D, Txt>) {
                    for (const auto& s : d.strings) {
                        u8(static_cast<std::uint8_t>(s.size()));
                        bytes(s);
                    }
                } else {
                    out.insert(out.end(), d.begin(), d.end());
                }
            },
            rec.data);
        const std::size_t len = out.size() - len_at - 2;
        out[len_at] = static_cast<std::uint8_t>(len >> 8);
        out[len_at + 1] = static_cast<std::uint8_t>(len);
    }

    std::vector<std::uint8_t> out;
};

}  // namespace

std::string Name::text() const {
    if (labels.empty()) {
        return ".";
    }
    std::string s;
    for (const auto& l : labels) {
        s += l;
        s += '.';
    }
    return s;
}

std::string Name::key() const {
    std::string s = text();
    std::ranges::transform(s, s.begin(), lower);
    return s;
}

// The text _x._tcp.local. gives three labels, with or without the last dot; a lone dot gives the
// root, which has no labels.
Name Name::from_text(std::string_view text) {
    Name n;
    while (!text.empty()) {
        const auto dot = text.find('.');
        const auto label = text.substr(0, dot);
        if (!label.empty()) {
            n.labels.emplace_back(label);
        }
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    return n;
}

std::size_t Name::wire_len() const {
    std::size_t n = 1;
    for (const auto& l : labels) {
        n += 1 + l.size();
    }
    return n;
}

bool same_name(const Name& a, const Name& b) noexcept {
    if (a.labels.size() != b.labels.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.labels.size(); ++i) {
        const auto& x = a.labels[i];
        const auto& y = b.labels[i];
        if (x.size() != y.size()) {
            return false;
        }
        for (std::size_t j = 0; j < x.size(); ++j) {
            if (lower(x[j]) != lower(y[j])) {
                return false;
            }
        }
    }
    return true;
}

std::string_view dns_error_text(DnsError e) noexcept {
    switch (e) {
        case DnsError::Truncated: return "truncated message";
        case DnsError::BadLabel: return "bad label type";
        case DnsError::BadPointer: return "bad compression pointer";
        case DnsError::NameTooLong: return "name too long";
        case DnsError::BadRdata: return "bad record data";
    }
    return "bad message";
}

// Sections are read in wire order, since a record's start is known only from the end of the one
// before. Bytes after the last counted record are not looked at.
base::Result<Message, DnsError> parse_message(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    Message m;
    std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
    if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) {
        return base::Err{DnsError::Truncated};
    }
    // A question takes at least 5 bytes.
    m.questions.reserve(std::min<std::size_t>(qd, r.left() / 5));
    for (std::uint16_t i = 0; i < qd; ++i) {
        Question q;
        if (auto e = r.name(q.name)) {
            return base::Err{*e};
        }
        std::uint16_t qclass = 0;
        if (!r.u16(q.type) || !r.u16(qclass)) {
            return base::Err{DnsError::Truncated};
        }
        q.unicast_response = (qclass & CLASS_TOP_BIT) != 0;
        q.qclass = qclass & ~CLASS_TOP_BIT;
        m.questions.push_back(std::move(q));
    }
    if (auto e = parse_records(r, an, m.answers)) {
        return base::Err{*e};
    }
    if (auto e = parse_records(r, ns, m.authorities)) {
        return base::Err{*e};
    }
    if (auto e = parse_records(r, ar, m.additionals)) {
        return base::Err{*e};
    }
    return m;
}

// The header counts take 16 bits each, so a section may hold at most 65535 entries. The sections
// below must follow in the order of their counts.
std::vector<std::uint8_t> encode_message(const Message& m) {
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    w.u16(static_cast<std::uint16_t>(m.questions.size()));
    w.u16(static_cast<std::uint16_t>(m.answers.size()));
    w.u16(static_cast<std::uint16_t>(m.authorities.size()));
    w.u16(static_cast<std::uint16_t>(m.additionals.size()));
    for (const auto& q : m.questions) {
        w.name(q.name);
        w.u16(q.type);
        w.u16(static_cast<std::uint16_t>(q.qclass | (q.unicast_response ? CLASS_TOP_BIT : 0)));
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const auto& rec : *section) {
            w.record(rec);
        }
    }
    // out is a member, so without the move it would be copied.
    return std::move(w.out);
}

}  // namespace ze_zidev_ivo::utils::mdns
