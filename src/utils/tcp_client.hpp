// The TCP link to one device: one connection at a time, a reader task per connection that
// publishes every chunk it reads on the data channel, and whole-frame writes.
//
// Thread safety: one TcpClient may be used from several threads and tasks at once. connect, send
// and connected take the connection lock (FIFO), so a send waits for a connect in progress and
// writes are never interleaved; subscribe may run at any time (the data channel's own rules,
// runtime/broadcast.hpp). The reader task takes only the connection lock; a caller that holds a
// lock of its own around these calls takes it first (the order heads runtime/runtime.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/result.hpp"
#include "runtime/broadcast.hpp"

namespace ze_zidev_ivo::utils {

inline constexpr std::size_t TCP_READ_BUFFER_LEN = 40960;
inline constexpr std::size_t TCP_LARGE_READ_LEN = 40000;
inline constexpr std::size_t TCP_DATA_CHANNEL_CAPACITY = 16384;

// The bytes of one read, shared read-only by every receiver.
using TcpChunk = std::shared_ptr<const std::vector<std::uint8_t>>;
using TcpDataChannel = runtime::Broadcast<TcpChunk>;
using TcpDataReceiver = TcpDataChannel::Receiver;

enum class TcpError { NotConnected = 1 };
// Messages: NotConnected -> "No active connection".
const std::error_category& tcp_category() noexcept;
std::error_code make_error_code(TcpError e) noexcept;

using TcpResult = base::Result<base::Unit, std::error_code>;

// "192.0.2.10:8080", "::1:8080": the address in dotted decimal or its RFC 5952 form, a colon, the port.
std::string endpoint_text(const asio::ip::address& addr, std::uint16_t port);

// The whole text as an IPv4 address in dotted decimal, else as an IPv6 address in its text form;
// nothing for anything else (host names, brackets, ports, zones, an embedded NUL).
std::optional<asio::ip::address> parse_ip_address(std::string_view text);

class TcpClient {
public:
    // No I/O. The data channel starts with no receiver.
    TcpClient(asio::ip::address addr, std::uint16_t port);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    const asio::ip::address& addr() const noexcept { return addr_; }
    std::uint16_t port() const noexcept { return port_; }

    // Opens the connection unless one is open, and starts its reader on the awaiting coroutine's
    // executor. The connection lock is held for the whole attempt (the operating system's time-out).
    asio::awaitable<TcpResult> connect();
    // A receiver of every chunk read from now on, by this connection or later ones.
    TcpDataReceiver subscribe();
    // Writes all of `data` (it must stay valid until the send completes); "No active connection"
    // without one. Once the write has begun it is finished even if the awaiting coroutine is
    // cancelled, so a frame on the wire is never cut short by us.
    asio::awaitable<TcpResult> send(std::uint32_t msg_id, std::span<const std::uint8_t> data);
    // Whether the connection slot holds a live connection right now (tests and diagnostics).
    asio::awaitable<bool> connected();

    struct Stream;

private:
    asio::ip::address addr_;
    std::uint16_t port_;
    std::shared_ptr<Stream> stream_;
    TcpDataChannel data_tx_;
};

}  // namespace ze_zidev_ivo::utils

template <>
struct std::is_error_code_enum<ze_zidev_ivo::utils::TcpError> : std::true_type {};
