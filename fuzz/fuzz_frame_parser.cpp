// Frame parser fuzzer. The first input byte picks the family and the mode:
//   raw:       the rest of the input is the stream;
//   framed:    the rest describes valid frames separated by junk without the prefix, and (EEG
//              cap) frames with a checksum that passes but a module pair that is refused, whose
//              payloads may hold the prefix; every valid frame must come out once, in order, and
//              decode to the message it was built from, and each refused frame must be refused
//              once; other families must have each frame, prefix inside or not, verified and
//              rejected once;
//   mutated:   a framed stream with some bytes changed: anything may happen but a crash.
// Chunk sizes come from the input too, and the parser may be swapped for a copy mid-stream.
// Every stream must leave the buffer within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "frame_forge.hpp"
#include "proto/schema/codec.hpp"
#include "proto/msg_parser.hpp"

namespace zp = ze_zidev_ivo::proto;
namespace zb = ze_zidev_ivo::base;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Formats every record (so the dumps run under the sanitizers) and counts the rejections.
class CountingLogger final : public zb::Logger {
public:
    bool enabled(zb::Level, std::string_view) noexcept override { return true; }
    void log(const zb::Record& r) noexcept override {
        if (r.message.rfind("Failed to parse message, error: UnknownProtoType(", 0) == 0) {
            ++rejected;
        } else if (r.message.rfind("Failed to parse message, error: Invalid", 0) == 0) {
            ++refused_modules;
        } else if (r.message.rfind("Failed to parse message", 0) == 0 ||
                   (r.message.rfind("CRC", 0) == 0 && r.level == zb::Level::Error) ||
                   r.message.rfind("Buffer is out of space", 0) == 0) {
            ++failures;
        }
    }
    std::size_t rejected = 0;
    std::size_t refused_modules = 0;
    std::size_t failures = 0;
};

CountingLogger LOGGER;

struct Input {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        if (n == 0) {
            return 0;
        }
        --n;
        return *p++;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    Bytes take(std::size_t k) {
        k = std::min(k, n);
        Bytes b(p, p + k);
        p += k;
        n -= k;
        return b;
    }
};

// One EEG-cap message of the direction chosen by `kind`, with msg_id `id` and a little content.
zp::ParsedMessage make_message(std::uint8_t kind, std::uint32_t id, Input& in) {
    switch (kind % 4) {
        case 0: {
            ecp::MainApp m;
            m.msg_id = id;
            m.err = in.byte() % 3;
            if (in.byte() & 1) {
                auto& data = m.eeg.emplace().data.emplace();
                data.sample_1.emplace().timestamp = in.u16();
                data.sample_1->data = in.take(in.byte() % 120);
                data.lead_off_chip = in.byte() % 5;
            }
            return {m};
        }
        case 1: {
            ecp::BleApp m;
            m.msg_id = id;
            m.wifi_status = in.byte() % 4;
            return {m};
        }
        case 2: {
            ecp::AppMain m;
            m.msg_id = id;
            if (in.byte() & 1) {
                m.eeg.emplace().enable = ecp::BoolValue{true};
            }
            return {m};
        }
        default: {
            ecp::AppBle m;
            m.msg_id = id;
            if (in.byte() & 1) {
                m.device_info.emplace().mac = in.take(in.byte() % 16);
            }
            return {m};
        }
    }
}

struct Stream {
    Bytes bytes;
    std::vector<zp::ParsedMessage> messages;  // EEG cap
    std::size_t frames = 0;
    std::size_t refused = 0;  // EEG cap frames with a module pair that is refused
};

// Random payload bytes, with the prefix planted in them now and then.
Bytes payload_with_prefix(Input& in, std::span<const std::uint8_t> prefix, std::size_t max_len) {
    Bytes payload = in.take(in.byte() % max_len);
    if (in.byte() & 1) {
        const std::size_t at = payload.empty() ? 0 : in.byte() % (payload.size() + 1);
        payload.insert(payload.begin() + static_cast<std::ptrdiff_t>(at), prefix.begin(), prefix.end());
    }
    return payload;
}

Stream make_stream(zp::MsgType type, Input& in) {
    const auto form = zp::header_form(type);
    const auto prefix = form.header_prefix();
    Stream s;
    const std::size_t count = 1 + in.byte() % 12;
    for (std::size_t i = 0; i < count && in.n > 0; ++i) {
        Bytes junk = in.take(in.byte() % 40);
        // Only whole prefixes are removed from junk: a proper beginning of one may stay.
        for (std::size_t k = 0; k + prefix.size() <= junk.size(); ++k) {
            if (std::memcmp(junk.data() + k, prefix.data(), prefix.size()) == 0) {
                junk[k] ^= 0x01;
            }
        }
        s.bytes.insert(s.bytes.end(), junk.begin(), junk.end());
        Bytes frame;
        if (type == zp::MsgType::Zorven && in.byte() % 4 == 0) {
            // Neither end APP, APP to APP, an unknown source to APP, APP to an unknown module.
            static constexpr std::uint8_t BAD_SRC[] = {1, 0, 2, 3, 2, 9};
            static constexpr std::uint8_t BAD_DST[] = {0, 1, 2, 2, 7, 4};
            const std::uint8_t k = in.byte() % 6;
            frame = ze_test::forge_frame(type, payload_with_prefix(in, prefix, 48), BAD_SRC[k], BAD_DST[k]);
            ++s.refused;
        } else if (type == zp::MsgType::Zorven) {
            static constexpr std::uint8_t SRC[] = {0, 1, 2, 2};
            static constexpr std::uint8_t DST[] = {2, 2, 0, 1};
            const std::uint8_t kind = in.byte() % 4;
            zp::ParsedMessage m = make_message(kind, static_cast<std::uint32_t>(s.messages.size()), in);
            const Bytes payload = std::visit([](const auto& x) { return zp::encode_to_vec(x); }, m.message);
            frame = ze_test::forge_frame(type, payload, SRC[kind], DST[kind]);
            s.messages.push_back(std::move(m));
        } else {
            const Bytes payload = payload_with_prefix(in, prefix, 64);
            const std::uint8_t source = in.byte();
            const std::uint8_t destination = in.byte();
            frame = ze_test::forge_frame(type, payload, source, destination);
        }
        s.bytes.insert(s.bytes.end(), frame.begin(), frame.end());
        ++s.frames;
    }
    const Bytes tail = in.take(in.byte() % 8);
    s.bytes.insert(s.bytes.end(), tail.begin(), tail.end());
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    Input in{data, size};
    const std::uint8_t head = in.byte();
    zb::set_logger(&LOGGER);
    // Trace records dump whole frames: formatted on half of the inputs, to keep the runs fast.
    zb::set_max_level(in.byte() & 1 ? zb::Level::Trace : zb::Level::Debug);
    LOGGER.rejected = 0;
    LOGGER.refused_modules = 0;
    LOGGER.failures = 0;

    const zp::MsgType type = zp::ALL_MSG_TYPES[head % zp::ALL_MSG_TYPES.size()];
    const int mode = (head >> 4) % 3;
    const std::size_t max_chunk = 1 + in.u16() % 4096;
    std::uint32_t rng = in.u16() * 2654435761u + 1;
    auto next = [&rng] {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    };
    const bool swap_for_copy = head & 0x80;

    Stream stream;
    if (mode == 0) {
        stream.bytes = in.take(in.n);
    } else {
        stream = make_stream(type, in);
        if (mode == 2) {
            for (std::uint8_t k = in.byte() % 8; k > 0 && !stream.bytes.empty(); --k) {
                stream.bytes[in.u16() % stream.bytes.size()] ^= static_cast<std::uint8_t>(1 + in.byte());
            }
        }
    }

    std::optional<zp::MessageParser> parser(std::in_place, "fuzz", type);
    auto rx = parser->subscribe();
    std::size_t pos = 0;
    while (pos < stream.bytes.size()) {
        const std::size_t len = std::min<std::size_t>(next() % (max_chunk + 1), stream.bytes.size() - pos);
        parser->receive_data(std::span(stream.bytes).subspan(pos, len));
        pos += len;
        if (parser->buffered().size() > zp::MessageParser::BUFFER_MAX_SIZE) {
            std::abort();
        }
        if (swap_for_copy && next() % 7 == 0) {
            zp::MessageParser copy(*parser);
            parser.reset();
            parser.emplace(copy);
        }
    }

    std::vector<zp::MessageItem> items;
    for (;;) {
        auto r = rx.try_recv();
        if (!r.ok()) {
            if (r.error().kind == ze_zidev_ivo::runtime::RecvError::Lagged) {
                std::abort();  // far fewer frames than the channel holds
            }
            break;
        }
        items.push_back(std::move(r).value());
    }

    if (mode == 1) {
        if (type == zp::MsgType::Zorven) {
            if (items.size() != stream.messages.size() || LOGGER.failures != 0 ||
                LOGGER.refused_modules != stream.refused) {
                std::abort();
            }
            for (std::size_t i = 0; i < items.size(); ++i) {
                const auto& got = items[i]->message;
                if (got.message.index() != stream.messages[i].message.index() ||
                    got.message != stream.messages[i].message || items[i]->device_id != "fuzz") {
                    std::abort();
                }
            }
        } else if (type != zp::MsgType::Vardel) {
            if (!items.empty() || LOGGER.rejected != stream.frames || LOGGER.failures != 0) {
                std::abort();
            }
        }
    }
    parser.reset();
    zb::set_logger(nullptr);
    return 0;
}
