// Records heard on the network, each kept for its TTL (RFC 6762 §10).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/mdns/dns.hpp"

namespace ze_zidev_ivo::utils::mdns {

using Clock = std::chrono::steady_clock;

class RecordCache {
public:
    // Bounded: a flood of records from the network evicts the ones closest to expiry.
    explicit RecordCache(std::size_t max_records = 4096) : max_records_(max_records) {}

    enum class Change { Added, Refreshed, Removed, Ignored };

    // A TTL of 0 (a goodbye) removes the record at once. A record with the cache-flush bit drops
    // the other records of its name and type that arrived more than a second earlier.
    Change add(const Record& record, Clock::time_point now);
    // Removes the records whose TTL has run out and returns them.
    std::vector<Record> expire(Clock::time_point now);

    struct Live {
        const Record* record;
        // Whole seconds left, and whether more than half of the TTL is left (a known answer).
        std::uint32_t ttl_left;
        bool fresh;
    };
    // The live records of a name (any letter case) and type, in the order they first arrived.
    std::vector<Live> find(const Name& name, std::uint16_t type, Clock::time_point now) const;

    std::optional<Clock::time_point> next_expiry() const;
    std::size_t size() const noexcept { return count_; }

private:
    struct Entry {
        Record record;
        Clock::time_point received;
        Clock::time_point expires;
    };
    using Key = std::pair<std::string, std::uint16_t>;

    void evict_one();

    std::map<Key, std::vector<Entry>> entries_;
    std::size_t count_ = 0;
    std::size_t max_records_;
};

}  // namespace ze_zidev_ivo::utils::mdns
