/*
 * Cuts a byte stream that arrives in arbitrary chunks into frames, verifies their checksums and
 * decodes Zorven payloads into shared messages. Each chunk is appended to one buffer; a loop then
 * finds a prefix, works out the frame's total length from the header and, once that many bytes are
 * held, checks and decodes the frame. The read position and the expected length outlive the call,
 * so a frame cut by a chunk boundary is taken up again with the next chunk. Decoded messages are
 * collected first and sent after the loop has ended.
 */
#include "proto/msg_parser.hpp"

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "base/text.hpp"
#include "utils/crc/crc.hpp"

namespace ze_zidev_ivo::proto {
namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::proto::msg_parser";
using base::BytesDec;
using base::BytesHex;
using base::Level;

// The version-0 length field ends at byte 8; Vardel's header length of 0 would let the loop read
// it (and the checksum) from bytes it does not hold.
constexpr std::size_t VARDEL_MIN_HEADER = 8;

}  // namespace

// The message starts as a default-constructed first alternative until the caller decodes into it.
// A payload of 512 bytes stays inside the object; one of 513 goes to the heap.
DeviceMessage::DeviceMessage(std::string id, std::span<const std::uint8_t> frame_payload)
    : device_id(std::move(id)), payload_len_(frame_payload.size()) {
    std::uint8_t* to = inline_;
    if (payload_len_ > INLINE_PAYLOAD) {
        heap_ = std::make_unique_for_overwrite<std::uint8_t[]>(payload_len_);
        to = heap_.get();
    }
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (payload_len_ != 0) {
        std::memcpy(to, frame_payload.data(), payload_len_);
    }
}

// Members are initialised in declaration order: form_ must stay declared ahead of min_header_, and
// sender_ ahead of initial_receiver_, because the later one reads the earlier.
MessageParser::MessageParser(std::string device_id, MsgType msg_type)
    : device_id_(std::move(device_id)),
      msg_type_(msg_type),
      form_(header_form(msg_type)),
      min_header_(msg_type == MsgType::Vardel ? VARDEL_MIN_HEADER : form_.header_len),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(BUFFER_MAX_SIZE)),
      sender_(MESSAGE_CHANNEL_CAPACITY),
      initial_receiver_(std::make_shared<MessageReceiver>(sender_.subscribe())) {
    ZE_LOG_AT(Level::Debug, TARGET, 81,
              "ParserType: {:?}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}", msg_type_,
              form_.project_id, form_.header_version, BytesDec{prefix()});
}

// The unread bytes land at the front of the new buffer, hence head_ 0 and len_ equal to the
// other's size(). With the expected and payload lengths carried over, the copy can finish a frame
// that was half received. pending_ starts empty, so the copy does not publish messages gathered by
// the other parser.
MessageParser::MessageParser(const MessageParser& other)
    : device_id_(other.device_id_),
      msg_type_(other.msg_type_),
      form_(other.form_),
      min_header_(other.min_header_),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(BUFFER_MAX_SIZE)),
      head_(0),
      len_(other.size()),
      expected_length_(other.expected_length_),
      pad_len_(other.pad_len_),
      payload_len_(other.payload_len_),
      sender_(other.sender_),
      initial_receiver_(other.initial_receiver_) {
    if (len_ != 0) {
        std::memcpy(buffer_.get(), other.data(), len_);
    }
}

void MessageParser::receive_data(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        ZE_LOG_AT(Level::Error, TARGET, 109, "Data should not be empty");
        return;
    }
    // On overflow the bytes already held are lost along with the chunk: 81,000 held plus 1,000 new
    // is 82,000, above 81,920. The frame state is reset too, as it described a header that is no
    // longer there.
    if (size() + data.size() > BUFFER_MAX_SIZE) {
        ZE_LOG_AT(Level::Error, TARGET, 115,
                  "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                  BUFFER_MAX_SIZE, size(), data.size());
        head_ = len_ = 0;
        expected_length_ = 0;
        pad_len_ = 0;
        return;
    }
    // Writing at len_ stays within the buffer because head_ is 0 between calls, which makes size()
    // equal to len_.
    std::memcpy(buffer_.get() + len_, data.data(), data.size());
    len_ += data.size();
    frame_loop();
    compact();
    // The chunk's messages go out together: one lock and one wake-up per receiver. What the ring
    // evicted comes back in their place and is freed here, outside the channel's lock.
    sender_.send_all(pending_);
    pending_.clear();
}

// memchr jumps to the next byte equal to the prefix's first, and memcmp then confirms the rest.
// The last start tried is the last one where a whole prefix fits, offset 7 for a 3-byte prefix in
// 10 bytes, so neither call reads past the data.
std::size_t MessageParser::search() const noexcept {
    const auto pre = prefix();
    const std::size_t n = size();
    if (n < pre.size()) {
        return n;
    }
    const std::uint8_t* base = data();
    const std::uint8_t* last = base + (n - pre.size());
    for (const std::uint8_t* p = base; p <= last;) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, pre[0], static_cast<std::size_t>(last - p) + 1));
        if (p == nullptr) {
            break;
        }
        if (std::memcmp(p, pre.data(), pre.size()) == 0) {
            return static_cast<std::size_t>(p - base);
        }
        ++p;
    }
    return n;
}

void MessageParser::clear_keeping_prefix_start() noexcept {
    // A prefix cut by the chunk boundary may begin in the last bytes: keep the longest tail that
    // is a proper beginning of the prefix so the frame behind it is not lost.
    const auto pre = prefix();
    // Starts one short of a full prefix, as the callers' search has found no whole one. For a
    // prefix A B C and a buffer ending in X A B, keep is 2 at once and only A B remains. When
    // nothing matches it reaches 0 and the buffer becomes empty.
    std::size_t keep = std::min(pre.size() - 1, size());
    for (; keep > 0; --keep) {
        if (std::memcmp(data() + size() - keep, pre.data(), keep) == 0) {
            break;
        }
    }
    head_ = len_ - keep;
    expected_length_ = 0;
    pad_len_ = 0;
}

void MessageParser::compact() noexcept {
    if (head_ == 0) {
        return;
    }
    const std::size_t n = size();
    if (n != 0) {
        // memmove, since source and target overlap when more than head_ bytes are unread.
        std::memmove(buffer_.get(), buffer_.get() + head_, n);
    }
    head_ = 0;
    len_ = n;
}

// Only looks and consumes nothing: frame_loop searches again and drops what lies before the
// prefix. On false the bytes stay in the buffer, so a prefix cut at their end can still be
// completed.
bool MessageParser::next_frame_test() {
    if (search() < size()) {
        ZE_LOG_AT(Level::Trace, TARGET, 207, "parsing next message");
        return true;
    }
    return false;
}

// Steps over no more than the prefix of the damaged frame. Its length field may be what was
// damaged, so skipping expected_length_ bytes could throw away a good frame that starts among
// them.
bool MessageParser::resynchronise() {
    consume(std::min(prefix().size(), size()));
    const std::size_t j = search();
    if (j == size()) {
        clear_keeping_prefix_start();
        return false;
    }
    consume(j);
    expected_length_ = 0;
    pad_len_ = 0;
    return next_frame_test();
}

void MessageParser::frame_loop() {
    for (;;) {
        // Also ends the loop while a frame is awaited; expected_length_ then keeps its value.
        if (size() <= min_header_) {
            ZE_LOG_AT(Level::Trace, TARGET, 129, "Buffer length: {}", size());
            return;
        }
        // 0 can stand for "no header read" because every computed length includes a checksum and
        // is at least 2. When it is not 0, the header at the front was read for an earlier chunk
        // and the search is skipped.
        if (expected_length_ == 0) {
            const std::size_t i = search();
            if (i == size()) {
                ZE_LOG_AT(Level::Warn, TARGET, 146,
                          "Proto header is mismatch, drop the message, buffer: {}", BytesHex{view()});
                ZE_LOG_AT(Level::Warn, TARGET, 150, "header_prefix: {}", BytesDec{prefix()});
                clear_keeping_prefix_start();
                return;
            }
            if (i > 0) {
                ZE_LOG_AT(Level::Warn, TARGET, 137, "Found header at index: {}, unexpected_data: {}", i,
                          BytesDec{view().first(i)});
                consume(i);
            }
            // The test at the top of the loop still counted the bytes just consumed, so the size
            // is tested again before the header is read.
            if (size() < min_header_) {
                // The header is cut by the chunk boundary, not damaged: wait for the rest.
                return;
            }
            const std::uint8_t* h = data();
            if (form_.header_version == 0) {
                // Version 0 sends the length high byte first and does not count the padding. The
                // padding brings header plus payload to a multiple of 4: a t of 13 gives 3, so 13
                // + 3 + 4 = 20 bytes in all, while a t of 16 gives 0.
                payload_len_ = static_cast<std::size_t>(h[6]) << 8 | h[7];
                const std::size_t t = form_.header_len + payload_len_;
                pad_len_ = (4 - t % 4) % 4;
                expected_length_ = t + pad_len_ + 4;
            } else {
                const std::size_t at = form_.prefix_len;
                // Low byte first, right behind the prefix, as build_frame writes it: 05 01 is 5 +
                // 256 = 261.
                payload_len_ = h[at] | static_cast<std::size_t>(h[at + 1]) << 8;
                pad_len_ = 0;
                expected_length_ = form_.header_len + payload_len_ + 2;
            }
        }
        if (expected_length_ > size()) {
            ZE_LOG_AT(Level::Trace, TARGET, 170, "Expected length: {}, buffer length: {}",
                      expected_length_, size());
            return;
        }
        if (handle_frame() != FrameOutcome::Damaged) {
            // Published or refused: the checksum has confirmed where the frame ends, so exactly
            // that frame goes and the search goes on behind it, never inside its payload.
            consume(expected_length_);
            expected_length_ = 0;
            pad_len_ = 0;
            if (!next_frame_test()) {
                return;
            }
        } else if (!resynchronise()) {
            return;
        }
    }
}

// Checks and decodes the frame at the front.
MessageParser::FrameOutcome MessageParser::handle_frame() {
    // The caller has made sure that expected_length_ bytes are held; first() requires it.
    const std::span<const std::uint8_t> frame = view().first(expected_length_);
    const std::size_t n = frame.size();
    if (form_.header_version == 0) {
        const std::uint32_t received = static_cast<std::uint32_t>(frame[n - 4]) << 24 |
                                       static_cast<std::uint32_t>(frame[n - 3]) << 16 |
                                       static_cast<std::uint32_t>(frame[n - 2]) << 8 | frame[n - 1];
        // The padding is part of what the CRC covers; only the four trailer bytes, high byte
        // first, are left out.
        const std::uint32_t calculated = utils::crc32_words(frame.first(n - 4));
        if (received != calculated) {
            ZE_LOG_AT(Level::Error, TARGET, 300, "CRC32 verification failed, expected: {:08x}, calculated: {:08x}",
                      received, calculated);
            ZE_LOG_AT(Level::Error, TARGET, 197, "CRC verification failed");
            return FrameOutcome::Damaged;
        }
    } else {
        const std::uint16_t received = static_cast<std::uint16_t>(frame[n - 2] | frame[n - 1] << 8);
        const std::uint16_t calculated = utils::crc16_modbus(frame.first(n - 2));
        if (received != calculated) {
            ZE_LOG_AT(Level::Error, TARGET, 313,
                      "CRC16 verification failed, expected: {:04x}, calculated: {:04x}, expected_length: {}, buffer: {}",
                      received, calculated, expected_length_, BytesHex{frame});
            ZE_LOG_AT(Level::Error, TARGET, 197, "CRC verification failed");
            return FrameOutcome::Damaged;
        }
    }
    ZE_LOG_AT(Level::Trace, TARGET, 179, "CRC verification passed, buffer: {}", BytesHex{frame});

    const std::size_t p = form_.header_len;
    if (form_.header_version == 2) {
        const std::uint8_t source = frame[p - 3];
        const std::uint8_t destination = frame[p - 2];
        const auto payload = frame.subspan(p, payload_len_);
        ZE_LOG_AT(Level::Trace, TARGET, 328, "Source module: {}, Destination module: {}, payload: {}",
                  source, destination, BytesDec{payload});
        if (msg_type_ == MsgType::Zorven) {
            // The item is made before decoding, and its own copy of the payload is what gets
            // decoded. The message's byte fields refer into that copy; had they referred into the
            // parse buffer, later chunks would overwrite them.
            auto item = std::make_shared<DeviceMessage>(device_id_, payload);
            if (auto error = decode_module_payload(item->message, source, destination, item->payload(),
                                                   ByteFields::View)) {
                return reject(*error);
            }
            pending_.push_back(std::move(item));
            return FrameOutcome::Published;
        }
    } else if (form_.header_version == 0 && msg_type_ != MsgType::Vardel) {
        // These frames are logged and then refused below. The destination byte comes before the
        // source here, the reverse of version 2. Vardel is kept out because with its header length
        // of 0, p - 3 would wrap round.
        const auto payload = frame.subspan(p, payload_len_);
        ZE_LOG_AT(Level::Trace, TARGET, 340,
                  "Source module: {}, Destination module: {}, payload: {}, payload_len={}", frame[p - 3],
                  frame[p - 4], BytesDec{payload}, payload.size());
    }
    return reject(ProtoError{proto_error::UnknownProtoType{msg_type_}});
}

// Returns Refused, not Damaged: the checksum was right, so frame_loop skips the whole frame
// instead of searching inside it.
MessageParser::FrameOutcome MessageParser::reject(const ProtoError& error) {
    ZE_LOG_AT(Level::Error, TARGET, 192, "Failed to parse message, error: {:?}", error);
    return FrameOutcome::Refused;
}

}  // namespace ze_zidev_ivo::proto
