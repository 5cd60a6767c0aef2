/*
 * Runs mDNS browsing on one background thread, which alone touches the sockets, the timer and the
 * Browser once it has started. browse(), stop_browse() and shutdown() take command_mutex, check
 * closed and post their work to ctx. Responses, timer ticks and browse commands end in handle(),
 * which passes events to the channel of each browse, multicasts queries and sets the timer anew.
 * shutdown() closes the sockets so that the thread's loop runs out, and join() waits for that.
 */
#include "utils/mdns/querier/daemon.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/log.hpp"

namespace ze_zidev_ivo::utils::mdns {

namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::utils::mdns::daemon";
constexpr std::string_view SHUT_DOWN = "the mDNS daemon has shut down";

using udp = asio::ip::udp;

const asio::ip::address_v4 GROUP_V4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 GROUP_V6 = asio::ip::make_address_v6("ff02::fb");

// Larger than any mDNS packet on a usual link (RFC 6762 §17 allows up to 9000 bytes).
constexpr std::size_t RECEIVE_BUFFER_LEN = 9000;

struct Interface4 {
    unsigned index;
    asio::ip::address_v4 address;
};

struct Interfaces {
    std::vector<Interface4> v4;
    std::set<unsigned> v6;
};

// Every interface that is up and can multicast, with its IPv4 addresses and whether it has IPv6.
Interfaces list_interfaces() {
    Interfaces out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    // There is one entry per address, so an interface with two IPv4 addresses stands twice in v4,
    // while the set v6 holds each index once.
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_MULTICAST) == 0) continue;
        const unsigned index = if_nametoindex(a->ifa_name);
        if (index == 0) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            out.v4.push_back({index, asio::ip::address_v4(ntohl(sin->sin_addr.s_addr))});
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            out.v6.insert(index);
        }
    }
    freeifaddrs(list);
    return out;
}

template <typename Socket>
std::optional<std::string> open_socket(Socket& s, const udp& protocol, const char* family) {
    std::error_code ec;
    s.open(protocol, ec);
    // Without this the IPv6 wildcard bind could also claim the IPv4 port and clash with the IPv4
    // socket.
    if (!ec && protocol == udp::v6()) s.set_option(asio::ip::v6_only(true), ec);
    // Both reuse options must be set before bind(), so that the port can be shared with another
    // mDNS program on this host.
    if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) {
        const int one = 1;
        if (setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
            ec = std::error_code(errno, std::system_category());
        }
    }
    if (!ec) s.set_option(asio::ip::multicast::hops(255), ec);
    if (!ec) s.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) {
        const auto any = protocol == udp::v4() ? asio::ip::address(asio::ip::address_v4::any())
                                               : asio::ip::address(asio::ip::address_v6::any());
        s.bind(udp::endpoint(any, MDNS_PORT), ec);
    }
    if (ec) {
        std::error_code ignored;
        s.close(ignored);
        return fmt::format("cannot open the {} socket on port {}: {}", family, MDNS_PORT, ec.message());
    }
    return std::nullopt;
}

}  // namespace

// ctx is declared before the guard, the sockets and the timer, which are built on it and must be
// destroyed before it. stopping is the daemon thread's own flag; closed is the one callers check
// under the mutex.
struct Daemon::Impl {
    Impl() : work(asio::make_work_guard(ctx)), v4(ctx), v6(ctx), timer(ctx) {}

    // Guards closed and next_id; held only to check and queue one command, so the queue order
    // is the order of the commands and nothing is queued after the shut-down.
    std::mutex command_mutex;
    bool closed = false;
    std::uint64_t next_id = 1;

    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;

    // Everything below belongs to the daemon thread.
    udp::socket v4;
    udp::socket v6;
    bool has_v4 = false;
    bool has_v6 = false;
    asio::steady_timer timer;
    Browser browser;
    std::map<std::uint64_t, EventChannel> channels;
    std::set<unsigned> joined_v4;
    std::set<unsigned> joined_v6;
    std::array<std::uint8_t, RECEIVE_BUFFER_LEN> buf4{};
    std::array<std::uint8_t, RECEIVE_BUFFER_LEN> buf6{};
    udp::endpoint from4;
    udp::endpoint from6;
    bool stopping = false;

    // Joins the groups on interfaces that came up since the last look; returns what to send on.
    Interfaces refresh_interfaces() {
        // An index is noted only once the join worked or EADDRINUSE said the group was joined
        // already, so a failed join is tried again at the next query.
        Interfaces now = list_interfaces();
        for (const auto& i : now.v4) {
            if (!has_v4 || joined_v4.contains(i.index)) continue;
            ip_mreqn req{};
            req.imr_multiaddr.s_addr = htonl(GROUP_V4.to_uint());
            req.imr_address.s_addr = htonl(i.address.to_uint());
            req.imr_ifindex = static_cast<int>(i.index);
            if (setsockopt(v4.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0 || errno == EADDRINUSE) {
                joined_v4.insert(i.index);
            }
        }
        for (unsigned index : now.v6) {
            if (!has_v6 || joined_v6.contains(index)) continue;
            ipv6_mreq req{};
            const auto group = GROUP_V6.to_bytes();
            std::copy(group.begin(), group.end(), req.ipv6mr_multiaddr.s6_addr);
            req.ipv6mr_interface = index;
            if (setsockopt(v6.native_handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) == 0 || errno == EADDRINUSE) {
                joined_v6.insert(index);
            }
        }
        return now;
    }

    void send_query(const Message& query, const Interfaces& ifs) {
        const std::vector<std::uint8_t> bytes = encode_message(query);
        std::error_code ec;
        if (has_v4) {
            std::set<unsigned> sent;
            for (const auto& i : ifs.v4) {
                if (!sent.insert(i.index).second) continue;
                ip_mreqn req{};
                req.imr_ifindex = static_cast<int>(i.index);
                // This sets the outgoing interface for the whole socket, so it must come before
                // each send. If it fails the send is skipped, as it would go out on the interface
                // chosen before.
                if (setsockopt(v4.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) continue;
                v4.send_to(asio::buffer(bytes), udp::endpoint(GROUP_V4, MDNS_PORT), 0, ec);
                if (ec) ZE_DEBUG(TARGET, "send on interface {}: {}", i.index, ec.message());
            }
        }
        if (has_v6) {
            for (unsigned index : ifs.v6) {
                asio::ip::address_v6 group = GROUP_V6;
                // For IPv6 the scope id in the destination picks the interface, so no socket
                // option is needed.
                group.scope_id(index);
                v6.send_to(asio::buffer(bytes), udp::endpoint(group, MDNS_PORT), 0, ec);
                if (ec) ZE_DEBUG(TARGET, "send on interface {}: {}", index, ec.message());
            }
        }
    }

    // Each Output must come through here, even an empty one, because the Browser's deadline may
    // have changed. Events for an id without a channel are dropped. Interfaces are looked at anew
    // only when there are queries to send, once for the whole batch.
    void handle(Browser::Output& out) {
        for (auto& [id, event] : out.events) {
            const auto it = channels.find(id);
            if (it != channels.end()) it->second.send(std::move(event));
        }
        if (!out.queries.empty()) {
            const Interfaces ifs = refresh_interfaces();
            for (const auto& q : out.queries) send_query(q, ifs);
        }
        arm_timer();
    }

    void arm_timer() {
        const auto deadline = browser.next_deadline();
        if (!deadline) {
            timer.cancel();
            return;
        }
        // Setting a new expiry cancels the wait in progress, whose handler then gets an error and
        // returns. A deadline already past fires at once.
        timer.expires_at(*deadline);
        timer.async_wait([this](std::error_code ec) {
            if (ec || stopping) return;
            Browser::Output out;
            browser.on_time(Clock::now(), out);
            handle(out);
        });
    }

    // Keeps one receive outstanding per socket by starting the next from the handler. Both sockets
    // wait at the same time, so each has its own buffer and sender; the handler keeps references
    // to them, so they must outlive it. Packets that do not parse and queries are dropped, and
    // reading goes on.
    void receive(udp::socket& s, std::array<std::uint8_t, RECEIVE_BUFFER_LEN>& buf, udp::endpoint& from) {
        s.async_receive_from(asio::buffer(buf), from, [this, &s, &buf, &from](std::error_code ec, std::size_t n) {
            if (stopping) return;
            if (!ec) {
                // Responses from any other port are not mDNS responses (RFC 6762 §6).
                auto parsed = parse_message(std::span<const std::uint8_t>(buf.data(), n));
                if (parsed.ok() && parsed.value().is_response() && from.port() == MDNS_PORT) {
                    Browser::Output out;
                    browser.on_message(parsed.value(), Clock::now(), out);
                    handle(out);
                }
            } else if (ec == asio::error::operation_aborted) {
                return;
            }
            receive(s, buf, from);
        });
    }

    void run_shutdown() {
        // Set first, so that receive and timer handlers already queued do nothing. Closing the
        // sockets completes the pending receives with an error, and with the work guard gone
        // ctx.run() returns once the remaining handlers are done.
        stopping = true;
        // Dropping a browse's sending end closes its channel.
        channels.clear();
        std::error_code ignored;
        timer.cancel();
        v4.close(ignored);
        v6.close(ignored);
        work.reset();
    }
};

Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Waits for the daemon thread before impl_ goes, since queued handlers hold a bare pointer to it.
Daemon::~Daemon() { join(); }

base::Result<std::shared_ptr<Daemon>, std::string> Daemon::create() {
    auto impl = std::make_unique<Impl>();
    const auto e4 = open_socket(impl->v4, udp::v4(), "IPv4");
    const auto e6 = open_socket(impl->v6, udp::v6(), "IPv6");
    impl->has_v4 = !e4;
    impl->has_v6 = !e6;
    // One family is enough; creation fails here only when neither socket opens.
    if (e4 && e6) return base::Err{fmt::format("{}; {}", *e4, *e6)};
    Impl* p = impl.get();
    // Groups are joined and receives started before the thread exists, so no lock is needed here.
    p->refresh_interfaces();
    if (p->has_v4) p->receive(p->v4, p->buf4, p->from4);
    if (p->has_v6) p->receive(p->v6, p->buf6, p->from6);
    try {
        p->thread = std::thread([p] { p->ctx.run(); });
    } catch (const std::system_error& e) {
        return base::Err{fmt::format("cannot start the mDNS thread: {}", e.what())};
    }
    return std::shared_ptr<Daemon>(new Daemon(std::move(impl)));
}

// The receiver subscribes before the channel moves into the posted task, so the first events
// already have a subscriber. The task registers the channel before handle() looks it up by id.
// Getting a receiver means that the command is queued, not that it has run.
base::Result<EventReceiver, std::string> Daemon::browse(std::string_view type) {
    std::lock_guard lock(impl_->command_mutex);
    if (impl_->closed) return base::Err{std::string(SHUT_DOWN)};
    const std::uint64_t id = impl_->next_id++;
    EventChannel tx(EVENT_CHANNEL_CAPACITY);
    EventReceiver rx = tx.subscribe();
    Impl* p = impl_.get();
    asio::post(p->ctx, [p, id, type = std::string(type), tx = std::move(tx)]() mutable {
        p->channels.emplace(id, std::move(tx));
        Browser::Output out;
        p->browser.add_browse(id, type, Clock::now(), out);
        p->handle(out);
    });
    return rx;
}

CommandResult Daemon::stop_browse(std::string_view type) {
    std::lock_guard lock(impl_->command_mutex);
    if (impl_->closed) return base::Err{std::string(SHUT_DOWN)};
    Impl* p = impl_.get();
    asio::post(p->ctx, [p, type = std::string(type)] {
        Browser::Output out;
        const auto ids = p->browser.stop_browse(type, Clock::now(), out);
        // Must come before the erase, or the SearchStopped events would find no channel.
        p->handle(out);
        for (auto id : ids) p->channels.erase(id);
    });
    return base::Unit{};
}

CommandResult Daemon::shutdown() {
    std::lock_guard lock(impl_->command_mutex);
    if (impl_->closed) return base::Err{std::string(SHUT_DOWN)};
    // Set under the same lock as the post, so this is the last command queued and a second call
    // gets the error.
    impl_->closed = true;
    Impl* p = impl_.get();
    asio::post(p->ctx, [p] { p->run_shutdown(); });
    return base::Unit{};
}

// Can be called again: a second shutdown() only returns an error, ignored here, and a joined
// thread is no longer joinable. On the daemon thread itself it does not wait, as a thread joining
// itself would throw out of a noexcept function.
void Daemon::join() noexcept {
    (void)shutdown();
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
        impl_->thread.join();
    }
}

}  // namespace ze_zidev_ivo::utils::mdns
