// The mDNS querier: a thread of its own with UDP sockets on port 5353 (shared with any responder
// or avahi-daemon on the host), the mDNS groups joined on every up, multicast-capable interface,
// and a Browser that turns what it hears into events. Commands are queued to that thread; none of
// them waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "runtime/broadcast.hpp"
#include "utils/mdns/browser.hpp"

namespace ze_zidev_ivo::utils::mdns {

inline constexpr std::uint16_t MDNS_PORT = 5353;
// Events a browse may have queued before its reader falls behind (it then skips the oldest).
inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 1024;

using EventChannel = runtime::Broadcast<Event>;
using EventReceiver = EventChannel::Receiver;
using CommandResult = base::Result<base::Unit, std::string>;

class Daemon {
public:
    // Opens the sockets and starts the thread; the error text says what could not be set up.
    static base::Result<std::shared_ptr<Daemon>, std::string> create();
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // A channel for a new browse of `type` ("_x._tcp.local."). It closes when the browse is
    // stopped (after SearchStopped) or the daemon shuts down.
    base::Result<EventReceiver, std::string> browse(std::string_view type);
    // Ends every browse of `type`.
    CommandResult stop_browse(std::string_view type);
    // Ends every browse and the thread. Every later command fails.
    CommandResult shutdown();
    // Shuts down unless that was done, and waits for the thread (interpreter exit).
    void join() noexcept;

    struct Impl;

private:
    explicit Daemon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ze_zidev_ivo::utils::mdns
