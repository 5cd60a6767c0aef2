// The DNS-SD browser driven by hand-made responses and a fake clock.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/mdns/browser.hpp"

namespace m = ze_zidev_ivo::utils::mdns;
using namespace std::chrono_literals;

namespace {

// The final dot matters: expected names are compared as text with what Name::text() returns, and
// that ends in a dot.
const std::string TYPE = "_kelvora-eeg._tcp.local.";
// Time is passed into each browser call, so the tests step through minutes without sleeping.
const m::Clock::time_point T0{};

// Cache-flush stays unset here, unlike in the helpers below: many instances share the type's name,
// and one PTR must not push out another. A TTL of 0 turns the record into a goodbye.
m::Record ptr(const std::string& instance, std::uint32_t ttl = 4500) {
    return {.name = m::Name::from_text(TYPE), .type = m::TYPE_PTR, .ttl = ttl,
            .data = m::Name::from_text(instance + "." + TYPE)};
}
// Owned by the instance name, while the target names the host. The host string must match the one
// given to a() for the address to be joined to the service.
m::Record srv(const std::string& instance, const std::string& host, std::uint16_t port, std::uint32_t ttl = 120) {
    return {.name = m::Name::from_text(instance + "." + TYPE), .type = m::TYPE_SRV, .cache_flush = true, .ttl = ttl,
            .data = m::Srv{.port = port, .target = m::Name::from_text(host)}};
}
m::Record txt(const std::string& instance, std::vector<std::string> strings) {
    return {.name = m::Name::from_text(instance + "." + TYPE), .type = m::TYPE_TXT, .cache_flush = true, .ttl = 4500,
            .data = m::Txt{std::move(strings)}};
}
m::Record a(const std::string& host, m::Ipv4 addr, std::uint32_t ttl = 120) {
    return {.name = m::Name::from_text(host), .type = m::TYPE_A, .cache_flush = true, .ttl = ttl, .data = addr};
}
// The response flag is what makes on_message act on the answers; QueriesAreIgnored clears it to
// show the difference.
m::Message response(std::vector<m::Record> answers) {
    return {.flags = m::FLAG_RESPONSE | m::FLAG_AUTHORITATIVE, .answers = std::move(answers)};
}

// Picks the events of one alternative out of the variant, in their order, and drops the browse id.
// Tests that care about the id walk out.events themselves.
template <typename E>
std::vector<E> events_of(const m::Browser::Output& out) {
    std::vector<E> v;
    for (const auto& [id, e] : out.events) {
        if (const auto* x = std::get_if<E>(&e)) v.push_back(*x);
    }
    return v;
}

// Flattens the questions of all messages into one list, so a test fixes their order but not how
// they are spread over packets.
std::vector<std::pair<std::string, std::uint16_t>> questions(const m::Browser::Output& out) {
    std::vector<std::pair<std::string, std::uint16_t>> q;
    for (const auto& msg : out.queries) {
        for (const auto& x : msg.questions) q.emplace_back(x.name.text(), x.type);
    }
    return q;
}

}  // namespace

TEST(Browser, QueriesBackOffAndCarryKnownAnswers) {
    m::Browser b;
    m::Browser::Output out;
    b.add_browse(1, TYPE, T0, out);
    EXPECT_EQ(questions(out), (std::vector<std::pair<std::string, std::uint16_t>>{{TYPE, m::TYPE_PTR}}));
    EXPECT_EQ(events_of<m::SearchStarted>(out).size(), 1u);

    std::vector<m::Clock::duration> sent_at;
    // Ticks fall at 1 ms, 251 ms, 501 ms and so on, so a query due at 1 s is seen at 1001 ms. That
    // is why the check below allows a lag of less than one 250 ms step.
    for (auto t = T0 + 1ms; t < T0 + 200s; t += 250ms) {
        m::Browser::Output o;
        b.on_time(t, o);
        if (!o.queries.empty()) sent_at.push_back(t - T0);
    }
    ASSERT_GE(sent_at.size(), 8u);
    // The gaps double from 1 s to 32 s and then stay at 60 s: 1, 1+2=3, 3+4=7, up to 31+32=63,
    // then 123 and 183.
    const std::vector<m::Clock::duration> expected = {1s, 3s, 7s, 15s, 31s, 63s, 123s, 183s};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_LT(sent_at[i] - expected[i], 250ms) << i;
        EXPECT_GE(sent_at[i], expected[i]) << i;
    }

    // A PTR we hold goes along as a known answer, with the TTL it has left.
    m::Browser::Output o;
    b.on_message(response({ptr("cap")}), T0 + 190s, o);
    m::Browser::Output q;
    // The query after the one at 183 s falls due at about 243 s, so this call sends it. The PTR
    // came in at 190 s and is 54 s old by now, which leaves 4446 of its 4500 seconds.
    b.on_time(T0 + 244s, q);
    ASSERT_EQ(q.queries.size(), 1u);
    ASSERT_EQ(q.queries[0].answers.size(), 1u);
    EXPECT_EQ(q.queries[0].answers[0].ttl, 4500u - 54);
}

TEST(Browser, ResolvesFromOneResponseAndReportsRemoval) {
    m::Browser b;
    m::Browser::Output out;
    b.add_browse(7, TYPE, T0, out);
    m::Browser::Output r;
    // All four records arrive in one message, so the service is found and resolved within this
    // call, with no on_time in between.
    b.on_message(response({ptr("cap"), srv("cap", "cap-host.local.", 4242), txt("cap", {"sn=A1", "model", ""}),
                           a("cap-host.local.", {198, 51, 100, 2})}),
                 T0 + 10ms, r);
    ASSERT_EQ(events_of<m::ServiceFound>(r).size(), 1u);
    EXPECT_EQ(events_of<m::ServiceFound>(r)[0].fullname, "cap." + TYPE);
    const auto resolved = events_of<m::ServiceResolved>(r);
    ASSERT_EQ(resolved.size(), 1u);
    const m::ResolvedService& s = *resolved[0].service;
    EXPECT_EQ(s.host, "cap-host.local.");
    EXPECT_EQ(s.port, 4242);
    ASSERT_EQ(s.addresses.size(), 1u);
    EXPECT_EQ(s.addresses[0].to_string(), "198.51.100.2");
    // Three strings went in but two properties come out, as the empty string is dropped. "model"
    // has no equals sign and so has a key but no value.
    ASSERT_EQ(s.txt.size(), 2u);
    EXPECT_FALSE(s.txt[1].value.has_value());
    EXPECT_TRUE(s.txt_received);
    EXPECT_TRUE(r.queries.empty());  // nothing is missing
    for (const auto& [id, e] : r.events) EXPECT_EQ(id, 7u);

    // The same records again change nothing; a goodbye of the PTR removes the instance.
    m::Browser::Output again;
    b.on_message(response({srv("cap", "cap-host.local.", 4242)}), T0 + 20ms, again);
    EXPECT_TRUE(events_of<m::ServiceResolved>(again).empty());
    m::Browser::Output bye;
    b.on_message(response({ptr("cap", 0)}), T0 + 30ms, bye);
    ASSERT_EQ(events_of<m::ServiceRemoved>(bye).size(), 1u);

    // A second browse of the type gets what the cache still holds.
    m::Browser::Output second;
    // The goodbye took away just the PTR. The SRV, TXT and address from 10 ms are still within
    // their TTLs, so bringing back the PTR is enough for browse 8 to be given a resolved service.
    b.on_message(response({ptr("cap")}), T0 + 40ms, second);
    b.add_browse(8, TYPE, T0 + 50ms, second);
    bool resolved_for_8 = false;
    // Two calls write to this Output, and browse 7 may have events in it too, hence the test on
    // the id.
    for (const auto& [id, e] : second.events) resolved_for_8 |= id == 8 && std::holds_alternative<m::ServiceResolved>(e);
    EXPECT_TRUE(resolved_for_8);

    m::Browser::Output stopped;
    // Stopping goes by type, not by id: both browses end, each gets its own SearchStopped, and no
    // timer is left running.
    EXPECT_EQ(b.stop_browse(TYPE, T0 + 60ms, stopped), (std::vector<std::uint64_t>{7, 8}));
    EXPECT_EQ(events_of<m::SearchStopped>(stopped).size(), 2u);
    EXPECT_FALSE(b.next_deadline().has_value());
}

TEST(Browser, AsksForWhatIsMissingThenReportsWithoutAddress) {
    m::Browser b;
    m::Browser::Output out;
    b.add_browse(1, TYPE, T0, out);
    m::Browser::Output r;
    b.on_message(response({ptr("bare")}), T0 + 10ms, r);
    EXPECT_EQ(events_of<m::ServiceFound>(r).size(), 1u);

    m::Browser::Output ask;
    b.on_time(T0 + 10ms + m::ASK_DELAY, ask);
    const std::string inst = "bare." + TYPE;
    EXPECT_EQ(questions(ask), (std::vector<std::pair<std::string, std::uint16_t>>{{inst, m::TYPE_SRV}, {inst, m::TYPE_TXT}}));

    // With the SRV, only the TXT and the addresses are asked for.
    m::Browser::Output got;
    // The SRV brings the host name, without which no address question could be formed.
    b.on_message(response({srv("bare", "bare-host.local.", 1)}), T0 + 200ms, got);
    m::Browser::Output ask2;
    // Three things fall due by this call: the second round of asking, 1 s after the one at 110 ms,
    // the browse's own repeat PTR query from the 1 s mark, and the report of the incomplete
    // service.
    b.on_time(T0 + 1110ms, ask2);
    EXPECT_EQ(questions(ask2), (std::vector<std::pair<std::string, std::uint16_t>>{
                                   {inst, m::TYPE_TXT},
                                   {"bare-host.local.", m::TYPE_A},
                                   {"bare-host.local.", m::TYPE_AAAA},
                                   {TYPE, m::TYPE_PTR}}));
    // Past the wait, it is reported with what it has; addresses arriving later report it again.
    const auto gave_up = events_of<m::ServiceResolved>(ask2);
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_TRUE(gave_up[0].service->addresses.empty());
    EXPECT_FALSE(gave_up[0].service->txt_received);
    m::Browser::Output later;
    // Both missing pieces come in one message and lead to one report, not one for each record.
    b.on_message(response({a("bare-host.local.", {10, 1, 1, 1}), txt("bare", {"sn=1"})}), T0 + 2s, later);
    const auto full = events_of<m::ServiceResolved>(later);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].service->addresses.size(), 1u);
    EXPECT_TRUE(full[0].service->txt_received);
}

TEST(Browser, LateTxtIsAskedForWithBackoffAndReportedWhenItArrives) {
    m::Browser b;
    m::Browser::Output out;
    b.add_browse(1, TYPE, T0, out);
    const auto found = T0 + 10ms;
    b.on_message(response({ptr("late"), srv("late", "late-host.local.", 7), a("late-host.local.", {10, 1, 1, 2})}),
                 found, out);
    const std::string inst = "late." + TYPE;
    // The browse keeps sending PTR questions of its own, so the mere presence of a query says
    // nothing about the TXT.
    auto txt_asked = [&](const m::Browser::Output& o) {
        for (const auto& [name, type] : questions(o)) {
            if (name == inst && type == m::TYPE_TXT) return true;
        }
        return false;
    };

    // Reported once after the wait, without TXT; the TXT is asked for at 0.1 s, then 1 s, 2 s, 4 s ... later.
    std::vector<m::ServiceResolved> reports = events_of<m::ServiceResolved>(out);
    std::vector<m::Clock::duration> asked_at;
    constexpr auto TICK = 50ms;
    for (auto t = found + TICK; t < found + 20s; t += TICK) {
        m::Browser::Output o;
        b.on_time(t, o);
        if (txt_asked(o)) asked_at.push_back(t - found);
        for (auto& r : events_of<m::ServiceResolved>(o)) reports.push_back(r);
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].service->txt_received);
    EXPECT_TRUE(reports[0].service->txt.empty());
    EXPECT_EQ(reports[0].service->addresses.size(), 1u);
    // Measured from the moment of discovery: 100 ms, then gaps of 1, 2, 4 and 8 s. The next gap of
    // 16 s would end at 31.1 s, beyond the 20 s loop, so exactly five are expected.
    const std::vector<m::Clock::duration> expected = {100ms, 1100ms, 3100ms, 7100ms, 15100ms};
    ASSERT_EQ(asked_at.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_GE(asked_at[i], expected[i]) << i;
        EXPECT_LT(asked_at[i], expected[i] + TICK) << i;
    }

    // A TXT of one empty string has no properties but is a TXT: the service is reported again.
    m::Browser::Output got;
    // The property list is empty before and after, so txt_received alone tells "no TXT yet" from
    // "a TXT with nothing in it".
    b.on_message(response({txt("late", {""})}), found + 20s, got);
    const auto again = events_of<m::ServiceResolved>(got);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].service->txt_received);
    EXPECT_TRUE(again[0].service->txt.empty());
    EXPECT_EQ(again[0].service->port, 7);

    // Complete now: nothing more is asked for it.
    for (auto t = found + 20s + TICK; t < found + 100s; t += 500ms) {
        m::Browser::Output o;
        b.on_time(t, o);
        EXPECT_FALSE(txt_asked(o));
        EXPECT_TRUE(events_of<m::ServiceResolved>(o).empty());
    }
}

TEST(Browser, ExpiryRemovesTheInstance) {
    m::Browser b;
    m::Browser::Output out;
    b.add_browse(1, TYPE, T0, out);
    b.on_message(response({ptr("short", 2)}), T0, out);
    // A deadline must be on offer, since the browser acts on expiry when on_time is called and the
    // caller needs to know when.
    ASSERT_TRUE(b.next_deadline().has_value());
    m::Browser::Output gone;
    // The instance goes at exactly its TTL of 2 s, not at some later tick.
    b.on_time(T0 + 2s, gone);
    EXPECT_EQ(events_of<m::ServiceRemoved>(gone).size(), 1u);
}

TEST(Browser, QueriesAreIgnored) {
    m::Browser b;
    m::Browser::Output out;
    b.add_browse(1, TYPE, T0, out);
    m::Message q = response({ptr("cap")});
    // With the flags at zero the message is a query, and the PTR in its answer section is what the
    // asker already knows, not an announcement.
    q.flags = 0;
    m::Browser::Output r;
    b.on_message(q, T0 + 1ms, r);
    EXPECT_TRUE(r.events.empty());
}

