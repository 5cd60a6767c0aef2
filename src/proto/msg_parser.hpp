// MessageParser: finds, checks and decodes frames in a byte stream and publishes every decoded
// message on a broadcast channel.
//
//   proto::MessageParser parser("dev-1", proto::MsgType::Zorven);
//   auto rx = parser.subscribe();            // sees every message published from now on
//   parser.receive_data(chunk);              // any chunking; never fails, failures are log records
//   auto item = co_await rx.recv();          // Result<MessageItem, runtime::RecvError>
//   item.value()->device_id, item.value()->message   (a ParsedMessage)
//
// Items are shared immutable (std::shared_ptr<const DeviceMessage>): every receiver gets the same
// object. A copy of a parser has its own buffer and parse state and publishes to the same channel;
// the channel ends for its receivers (after what is still due) when the parser and every copy are
// gone. Each parser keeps one receiver of its own, shared by its copies and never read, so
// publishing always stores the item and slots keep their items until a later one reuses them.
//
// One parser is used by one thread at a time; copies may run on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "proto/parsed_message.hpp"
#include "runtime/broadcast.hpp"

namespace ze_zidev_ivo::proto {

// One published item. An item made by the parser keeps the one copy of its frame's payload
// (inline when it is as small as an EEG data frame's) and its message is decoded in place, its
// byte fields referring into that copy: a frame costs one allocation, and dropping the item one
// free. The item therefore never moves.
struct DeviceMessage {
    // A message made elsewhere, owning its bytes.
    DeviceMessage(std::string id, ParsedMessage&& m) : device_id(std::move(id)), message(std::move(m)) {}
    // Keeps a copy of `frame_payload`; the message is decoded into place afterwards.
    DeviceMessage(std::string id, std::span<const std::uint8_t> frame_payload);
    DeviceMessage(const DeviceMessage&) = delete;
    DeviceMessage& operator=(const DeviceMessage&) = delete;

    std::span<const std::uint8_t> payload() const noexcept {
        return {heap_ ? heap_.get() : inline_, payload_len_};
    }

    std::string device_id;
    ParsedMessage message;

private:
    static constexpr std::size_t INLINE_PAYLOAD = 512;
    std::size_t payload_len_ = 0;
    std::unique_ptr<std::uint8_t[]> heap_;
    std::uint8_t inline_[INLINE_PAYLOAD];
};

using MessageItem = std::shared_ptr<const DeviceMessage>;
using MessageChannel = runtime::Broadcast<MessageItem>;
using MessageReceiver = MessageChannel::Receiver;

class MessageParser {
public:
    static constexpr std::size_t BUFFER_MAX_SIZE = 81920;
    static constexpr std::size_t MESSAGE_CHANNEL_CAPACITY = 16384;

    MessageParser(std::string device_id, MsgType msg_type);
    MessageParser(const MessageParser& other);
    MessageParser& operator=(const MessageParser&) = delete;
    MessageParser(MessageParser&&) noexcept = default;
    MessageParser& operator=(MessageParser&&) noexcept = default;
    ~MessageParser() = default;

    // Feeds one chunk: appends it (or drops it when the buffer would exceed BUFFER_MAX_SIZE) and
    // consumes every complete frame.
    void receive_data(std::span<const std::uint8_t> data);

    MessageReceiver subscribe() const { return sender_.subscribe(); }
    // The same object for a parser and every copy of it: equal keys mean the same channel. While
    // a key is held its address is not reused for another channel.
    std::shared_ptr<const void> channel_key() const noexcept { return initial_receiver_; }

    const std::string& device_id() const noexcept { return device_id_; }
    MsgType msg_type() const noexcept { return msg_type_; }
    const HeaderForm& form() const noexcept { return form_; }
    // Bytes held for the next chunk.
    std::span<const std::uint8_t> buffered() const noexcept { return {buffer_.get() + head_, len_ - head_}; }
    // Total length of the frame at the front whose header has been read; 0 while looking for one.
    std::size_t expected_length() const noexcept { return expected_length_; }

private:
    std::size_t size() const noexcept { return len_ - head_; }
    const std::uint8_t* data() const noexcept { return buffer_.get() + head_; }
    std::span<const std::uint8_t> view() const noexcept { return {data(), size()}; }
    std::span<const std::uint8_t> prefix() const noexcept { return form_.header_prefix(); }
    // Offset of the first complete prefix in the buffer, or size() when there is none.
    std::size_t search() const noexcept;
    void consume(std::size_t n) noexcept { head_ += n; }
    void clear_keeping_prefix_start() noexcept;
    void compact() noexcept;
    void frame_loop();
    // Returns false when the loop stops.
    bool resynchronise();
    bool next_frame_test();
    enum class FrameOutcome { Published, Refused, Damaged };
    FrameOutcome handle_frame();
    FrameOutcome reject(const ProtoError& error);

    std::string device_id_;
    MsgType msg_type_;
    HeaderForm form_;
    // The header length in the loop's length tests; Vardel's 0 is replaced by the end of its
    // length field so that every read stays inside the buffer.
    std::size_t min_header_;
    // BUFFER_MAX_SIZE bytes allocated once; unread bytes are [head_, len_) and move to the front
    // at the end of each chunk.
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t head_ = 0;
    std::size_t len_ = 0;
    std::size_t expected_length_ = 0;
    std::size_t pad_len_ = 0;
    std::size_t payload_len_ = 0;
    // Messages of the chunk being parsed, published when it is done.
    std::vector<MessageItem> pending_;
    MessageChannel sender_;
    std::shared_ptr<MessageReceiver> initial_receiver_;
};

}  // namespace ze_zidev_ivo::proto
