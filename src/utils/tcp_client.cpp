#include "utils/tcp_client.hpp"

#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "runtime/async_mutex.hpp"

namespace ze_zidev_ivo::utils {
namespace {

constexpr const char* TARGET = "ze_zidev_ivo::utils::tcp_client";

class TcpCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "tcp_client"; }
    std::string message(int code) const override {
        switch (static_cast<TcpError>(code)) {
            case TcpError::NotConnected: return "No active connection";
        }
        return "unknown tcp_client error";
    }
    std::error_condition default_error_condition(int code) const noexcept override {
        if (static_cast<TcpError>(code) == TcpError::NotConnected) {
            return std::errc::not_connected;
        }
        return {code, *this};
    }
};

}  // namespace

const std::error_category& tcp_category() noexcept {
    static const TcpCategory CATEGORY;
    return CATEGORY;
}

std::error_code make_error_code(TcpError e) noexcept { return {static_cast<int>(e), tcp_category()}; }

std::string endpoint_text(const asio::ip::address& addr, std::uint16_t port) {
    // inet_ntop gives the RFC 5952 form (lower case, longest zero run as ::, none for one group).
    return fmt::format("{}:{}", addr.to_string(), port);
}

std::optional<asio::ip::address> parse_ip_address(std::string_view text) {
    // asio parses a C string: a NUL would end the text early and the rest would go unread.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string owned(text);
    std::error_code error;
    const asio::ip::address_v4 v4 = asio::ip::make_address_v4(owned, error);
    if (!error) {
        return asio::ip::address(v4);
    }
    if (owned.find('%') != std::string::npos) {
        return std::nullopt;
    }
    error.clear();
    const asio::ip::address_v6 v6 = asio::ip::make_address_v6(owned, error);
    if (error) {
        return std::nullopt;
    }
    return asio::ip::address(v6);
}

// The connection slot.
struct TcpClient::Stream {
    // The connection lock, FIFO. Guards socket and generation. Taken after the client lock; the
    // reader takes only this one (lock order: runtime/runtime.hpp).
    runtime::AsyncMutex lock;
    std::optional<asio::ip::tcp::socket> socket;
    // Counts connections, so a reader only ever serves (and empties the slot of) its own.
    std::uint64_t generation = 0;
};

namespace {

using Socket = asio::ip::tcp::socket;

void log_chunk_dropped(std::span<const std::uint8_t> bytes) {
    ZE_ERROR(TARGET, "Failed to send message: SendError({})", base::BytesDec{bytes});
}

// Reads one connection until the peer closes or a read fails, then empties the slot so that a
// later connect opens a new connection. The read is started without the lock, so an idle
// connection costs nothing and never keeps a send waiting; it is a plain read, not a wait for
// readiness, because re-arming a readiness wait reports the socket as writable again each time
// and so wakes the run-time twice per chunk.
asio::awaitable<void> tcp_read_task(std::shared_ptr<TcpClient::Stream> stream, TcpDataChannel data_tx,
                                    std::uint64_t generation, Socket* socket) {
    std::vector<std::uint8_t> buffer(TCP_READ_BUFFER_LEN);
    for (;;) {
        // The socket object stays in the slot until this reader itself removes it, and reading
        // touches no state that a concurrent send changes.
        std::error_code error;
        const std::size_t n = co_await socket->async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));

        auto guard = co_await stream->lock.lock();
        if (!stream->socket || stream->generation != generation) {
            guard.unlock();
            ZE_INFO(TARGET, "No active stream.");
            co_return;
        }
        ZE_TRACE(TARGET, "tcp try_read_buf");
        if (error) {
            // A dead connection must not stay in the slot: a later connect then really reconnects.
            stream->socket.reset();
            guard.unlock();
            if (error == asio::error::eof) {
                ZE_INFO(TARGET, "Connection closed by peer.");
            } else {
                ZE_INFO(TARGET, "Failed to read: {}", error.message());
            }
            co_return;
        }
        // The lock guards the socket only; records and publishing come after it.
        guard.unlock();
        const std::span<const std::uint8_t> bytes(buffer.data(), n);
        ZE_TRACE(TARGET, "tcp read {} bytes", n);
        if (n > TCP_LARGE_READ_LEN) {
            ZE_WARN(TARGET, "tcp read {} bytes", n);
        }
        ZE_TRACE(TARGET, "Received data: {}", base::BytesDec{bytes});
        if (data_tx.receiver_count() == 0) {
            log_chunk_dropped(bytes);
        } else {
            data_tx.send(std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
        }
    }
}

}  // namespace

TcpClient::TcpClient(asio::ip::address addr, std::uint16_t port)
    : addr_(std::move(addr)),
      port_(port),
      stream_(std::make_shared<Stream>()),
      data_tx_(TCP_DATA_CHANNEL_CAPACITY) {}

TcpClient::~TcpClient() = default;

asio::awaitable<TcpResult> TcpClient::connect() {
    auto guard = co_await stream_->lock.lock();
    if (stream_->socket) {
        guard.unlock();
        ZE_WARN(TARGET, "Connection already exists.");
        co_return base::Unit{};
    }
    ZE_INFO(TARGET, "Connecting to {}", endpoint_text(addr_, port_));
    const auto executor = co_await asio::this_coro::executor;
    Socket socket(executor);
    std::error_code error;
    co_await socket.async_connect(asio::ip::tcp::endpoint(addr_, port_),
                                  asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        co_return base::Err{error};
    }
    ZE_DEBUG(TARGET, "tcp enable_listening");
    const std::uint64_t generation = ++stream_->generation;
    Socket* live = &stream_->socket.emplace(std::move(socket));
    // Started with the lock still held: its first pass waits for it and finds the connection.
    asio::co_spawn(executor, tcp_read_task(stream_, data_tx_, generation, live), asio::detached);
    co_return base::Unit{};
}

TcpDataReceiver TcpClient::subscribe() {
    ZE_INFO(TARGET, "tcp data stream subscribe");
    return data_tx_.subscribe();
}

asio::awaitable<TcpResult> TcpClient::send(std::uint32_t msg_id, std::span<const std::uint8_t> data) {
    auto guard = co_await stream_->lock.lock();
    if (!stream_->socket) {
        co_return base::Err{make_error_code(TcpError::NotConnected)};
    }
    ZE_TRACE(TARGET, "Sending message with ID: {}", msg_id);
    std::error_code error;
    // Not cancellable: once bytes go out, the whole frame goes out.
    co_await asio::async_write(
        *stream_->socket, asio::buffer(data.data(), data.size()),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, error)));
    if (error) {
        co_return base::Err{error};
    }
    co_return base::Unit{};
}

asio::awaitable<bool> TcpClient::connected() {
    auto guard = co_await stream_->lock.lock();
    co_return stream_->socket.has_value();
}

}  // namespace ze_zidev_ivo::utils
