// DNS-SD browsing without I/O: given the responses heard and the time, which events each browse
// sees and which queries go out. The daemon feeds it from its sockets and its timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "utils/mdns/cache.hpp"
#include "utils/mdns/dns.hpp"

namespace ze_zidev_ivo::utils::mdns {

struct TxtProperty {
    std::string key;
    std::optional<std::vector<std::uint8_t>> value;  // absent for a bare "key"
    friend bool operator==(const TxtProperty&, const TxtProperty&) = default;
};

// "key=value" strings of a TXT record; empty strings and those without a key are left out.
std::vector<TxtProperty> txt_properties(const Txt& txt);

struct ResolvedService {
    std::string fullname;
    std::string host;
    std::uint16_t port = 0;
    std::vector<asio::ip::address> addresses;  // possibly empty
    std::vector<TxtProperty> txt;
    // Whether a TXT record was heard at all: before it, `txt` is empty but says nothing about the
    // service's properties (every DNS-SD service has a TXT record, possibly a lone empty string).
    bool txt_received = false;

    // The first property whose key equals `key` ignoring ASCII case.
    const TxtProperty* txt_property(std::string_view key) const;
    friend bool operator==(const ResolvedService&, const ResolvedService&) = default;
};

struct SearchStarted {
    std::string type;
};
struct ServiceFound {
    std::string type;
    std::string fullname;
};
struct ServiceResolved {
    std::shared_ptr<const ResolvedService> service;
};
struct ServiceRemoved {
    std::string type;
    std::string fullname;
};
struct SearchStopped {
    std::string type;
};
using Event = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

// ServiceFound("_x._tcp.local.", "a._x._tcp.local.") and the like.
std::string debug_text(const Event& event);

// Query backoff for a browse (RFC 6762 §5.2): at once, then after 1 s, 2 s, 4 s ... up to the cap.
inline constexpr auto QUERY_FIRST_INTERVAL = std::chrono::seconds(1);
inline constexpr auto QUERY_MAX_INTERVAL = std::chrono::seconds(60);
// A found instance whose records are not all there is asked for them after this delay (they
// usually come with the PTR answer), then with the same backoff.
inline constexpr auto ASK_DELAY = std::chrono::milliseconds(100);
// How long resolution waits for a TXT record and addresses once the SRV is known; after that
// the service is reported with what it has (no address, no TXT) and again when more arrives;
// what is missing is still asked for with the backoff.
inline constexpr auto RESOLVE_WAIT = std::chrono::seconds(1);

class Browser {
public:
    struct Output {
        std::vector<std::pair<std::uint64_t, Event>> events;  // (browse id, event), in order
        std::vector<Message> queries;                         // to multicast on every interface
    };

    void add_browse(std::uint64_t id, std::string_view type, Clock::time_point now, Output& out);
    // Ends every browse of this type; each gets SearchStopped. Returns their ids.
    std::vector<std::uint64_t> stop_browse(std::string_view type, Clock::time_point now, Output& out);
    // A message heard on the network; only responses count.
    void on_message(const Message& message, Clock::time_point now, Output& out);
    // The timer: queries that are due, expired records, resolutions that stopped waiting.
    void on_time(Clock::time_point now, Output& out);
    // When on_time has something to do next.
    std::optional<Clock::time_point> next_deadline() const { return next_deadline_; }

    const RecordCache& cache() const noexcept { return cache_; }

private:
    struct Instance {
        Name name;
        Clock::time_point found;
        Clock::time_point next_ask;
        Clock::duration ask_interval;
        std::shared_ptr<const ResolvedService> reported;
    };
    struct Browse {
        std::uint64_t id;
        Name type;
        Clock::time_point next_query;
        Clock::duration interval;
        std::vector<Instance> instances;  // in the order found
    };

    void step(Clock::time_point now, Output& out);
    void note_deadline(Clock::time_point t, Clock::time_point now);

    RecordCache cache_;
    std::vector<Browse> browses_;
    std::optional<Clock::time_point> next_deadline_;
};

}  // namespace ze_zidev_ivo::utils::mdns
