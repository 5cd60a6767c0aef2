// Record cache: TTLs, goodbyes, cache-flush, letter case and its bound.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/mdns/cache.hpp"

namespace m = ze_zidev_ivo::utils::mdns;
using namespace std::chrono_literals;

namespace {

const m::Clock::time_point T0{};

// Cache-flush is set, so adding one address can also displace older ones of the same host.
m::Record a(const std::string& host, m::Ipv4 addr, std::uint32_t ttl = 120) {
    return {.name = m::Name::from_text(host), .type = m::TYPE_A, .cache_flush = true, .ttl = ttl, .data = addr};
}

}  // namespace

TEST(RecordCache, TtlGoodbyeFlushAndCase) {
    m::RecordCache cache;
    EXPECT_EQ(cache.add(a("Host.local.", {10, 0, 0, 1}, 10), T0), m::RecordCache::Change::Added);
    // The name differs from the first just in case, so this restarts the TTL of the one entry: 10
    // s from 1 s on gives the expiry at 11 s below, and 9 s left at 2 s.
    EXPECT_EQ(cache.add(a("host.local.", {10, 0, 0, 1}, 10), T0 + 1s), m::RecordCache::Change::Refreshed);
    ASSERT_EQ(cache.find(m::Name::from_text("HOST.local."), m::TYPE_A, T0 + 2s).size(), 1u);
    EXPECT_EQ(cache.find(m::Name::from_text("host.local."), m::TYPE_A, T0 + 2s)[0].ttl_left, 9u);
    EXPECT_TRUE(cache.find(m::Name::from_text("host.local."), m::TYPE_A, T0 + 2s)[0].fresh);
    // At 7 s, 4 of the 10 seconds are left and the record no longer counts as fresh, though it is
    // still found.
    EXPECT_FALSE(cache.find(m::Name::from_text("host.local."), m::TYPE_A, T0 + 7s)[0].fresh);
    EXPECT_EQ(cache.next_expiry(), T0 + 11s);
    // Lookup hides a record from the instant its TTL ends, even while it is stored; expire() then
    // removes it and hands it back.
    EXPECT_TRUE(cache.find(m::Name::from_text("host.local."), m::TYPE_A, T0 + 11s).empty());
    EXPECT_EQ(cache.expire(T0 + 11s).size(), 1u);
    EXPECT_EQ(cache.size(), 0u);

    // A cache-flush record replaces the set, except records that came in the last second.
    (void)cache.add(a("h.local.", {10, 0, 0, 1}), T0);
    (void)cache.add(a("h.local.", {10, 0, 0, 2}), T0 + 5s);
    (void)cache.add(a("h.local.", {10, 0, 0, 3}), T0 + 5500ms);
    // Address .1 was 5 s old when .2 came, so it was flushed. Address .2 was half a second old
    // when .3 came, so it stayed.
    const auto left = cache.find(m::Name::from_text("h.local."), m::TYPE_A, T0 + 5500ms);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(std::get<m::Ipv4>(left[0].record->data)[3], 2);
    EXPECT_EQ(std::get<m::Ipv4>(left[1].record->data)[3], 3);

    // A goodbye removes its record at once; one for a record we do not hold changes nothing.
    EXPECT_EQ(cache.add(a("h.local.", {10, 0, 0, 2}, 0), T0 + 6s), m::RecordCache::Change::Removed);
    EXPECT_EQ(cache.add(a("h.local.", {10, 0, 0, 9}, 0), T0 + 6s), m::RecordCache::Change::Ignored);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(RecordCache, FloodEvictsWhatExpiresFirst) {
    // Room for three. The fourth add pushes out b, whose 5 s TTL ends first, and not the newcomer
    // or the oldest entry. Distinct host names keep cache-flush out of it.
    m::RecordCache cache(3);
    (void)cache.add(a("a.local.", {1, 1, 1, 1}, 100), T0);
    (void)cache.add(a("b.local.", {1, 1, 1, 2}, 5), T0);
    (void)cache.add(a("c.local.", {1, 1, 1, 3}, 100), T0);
    (void)cache.add(a("d.local.", {1, 1, 1, 4}, 100), T0);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.find(m::Name::from_text("b.local."), m::TYPE_A, T0).empty());
    EXPECT_EQ(cache.find(m::Name::from_text("d.local."), m::TYPE_A, T0).size(), 1u);
}

