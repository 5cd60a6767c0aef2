/*
 * Keeps heard records in a map from lower-cased name and type to a list in order of arrival, and
 * drops them by goodbye, cache-flush, expiry or lack of room. add() takes in a record, expire()
 * hands back those whose time is up, and find() skips such records even before expire() has run.
 * count_ must equal the total length of the lists, so each insert or erase adjusts it.
 */
#include "utils/mdns/cache.hpp"

#include <algorithm>

namespace ze_zidev_ivo::utils::mdns {

namespace {

// RFC 6762 §10.2: records of a flushed set younger than this stay.
constexpr auto FLUSH_GRACE = std::chrono::seconds(1);

}  // namespace

// Flushing comes first, then the search for an equal record to refresh; room is made only when a
// new entry is needed. A refresh keeps the entry's place, so find() stays in order of first
// arrival.
RecordCache::Change RecordCache::add(const Record& record, Clock::time_point now) {
    const Key key{record.name.key(), record.type};
    auto it = entries_.find(key);
    if (record.ttl == 0) {
        if (it == entries_.end()) {
            return Change::Ignored;
        }
        auto& list = it->second;
        const auto found = std::ranges::find_if(list, [&](const Entry& e) { return e.record.data == record.data; });
        if (found == list.end()) {
            return Change::Ignored;
        }
        list.erase(found);
        --count_;
        if (list.empty()) {
            entries_.erase(it);
        }
        return Change::Removed;
    }
    const auto expires = now + std::chrono::seconds(record.ttl);
    if (it != entries_.end()) {
        auto& list = it->second;
        // At second 10 an entry received at 5 goes, while one received at 9.5 or exactly at 9
        // stays. The list may end up empty; the new record then refills it below.
        if (record.cache_flush) {
            const auto before = list.size();
            std::erase_if(list, [&](const Entry& e) {
                return e.record.data != record.data && e.received + FLUSH_GRACE < now;
            });
            count_ -= before - list.size();
        }
        for (auto& e : list) {
            if (e.record.data == record.data) {
                e.record.ttl = record.ttl;
                e.record.cache_flush = record.cache_flush;
                e.received = now;
                e.expires = expires;
                return Change::Refreshed;
            }
        }
    }
    if (count_ >= max_records_) {
        evict_one();
        // Eviction may have erased the map node of this very key, so it is looked up again.
        it = entries_.find(key);
    }
    if (it == entries_.end()) {
        it = entries_.emplace(key, std::vector<Entry>{}).first;
    }
    it->second.push_back({record, now, expires});
    ++count_;
    return Change::Added;
}

void RecordCache::evict_one() {
    auto victim_list = entries_.end();
    std::size_t victim = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        for (std::size_t i = 0; i < it->second.size(); ++i) {
            if (victim_list == entries_.end() || it->second[i].expires < victim_list->second[victim].expires) {
                victim_list = it;
                victim = i;
            }
        }
    }
    if (victim_list == entries_.end()) {
        return;
    }
    victim_list->second.erase(victim_list->second.begin() + static_cast<std::ptrdiff_t>(victim));
    --count_;
    if (victim_list->second.empty()) {
        entries_.erase(victim_list);
    }
}

std::vector<Record> RecordCache::expire(Clock::time_point now) {
    std::vector<Record> gone;
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto& list = it->second;
        for (auto e = list.begin(); e != list.end();) {
            if (e->expires <= now) {
                gone.push_back(std::move(e->record));
                e = list.erase(e);
                --count_;
            } else {
                ++e;
            }
        }
        it = list.empty() ? entries_.erase(it) : std::next(it);
    }
    return gone;
}

// The pointers in the result lead into the stored entries, so they hold only until the cache next
// changes.
std::vector<RecordCache::Live> RecordCache::find(const Name& name, std::uint16_t type, Clock::time_point now) const {
    std::vector<Live> out;
    const auto it = entries_.find(Key{name.key(), type});
    if (it == entries_.end()) {
        return out;
    }
    for (const auto& e : it->second) {
        if (e.expires <= now) {
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(e.expires - now).count();
        const auto total = e.expires - e.received;
        // With a TTL of 120 s, 50 s after arrival leaves 70, and 140 > 120 makes it fresh; at 60
        // s, 120 > 120 fails.
        out.push_back({&e.record, static_cast<std::uint32_t>(left), (e.expires - now) * 2 > total});
    }
    return out;
}

// May lie in the past while expired records still wait for expire().
std::optional<Clock::time_point> RecordCache::next_expiry() const {
    std::optional<Clock::time_point> next;
    for (const auto& [key, list] : entries_) {
        for (const auto& e : list) {
            if (!next || e.expires < *next) {
                next = e.expires;
            }
        }
    }
    return next;
}

}  // namespace ze_zidev_ivo::utils::mdns
