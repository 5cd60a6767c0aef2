/*
 * Turns cached DNS records into service discovery events and the queries still needed, without
 * doing network I/O or reading a clock itself. Starting or stopping a browse, a received response
 * and elapsed time each end in step(), which compares every browse with the cache, appends events
 * and at most one query message to the caller's Output, and works out next_deadline_ afresh. An
 * instance goes from a PTR record (found) through SRV, TXT and address records (resolved) to the
 * loss of its PTR (removed). Nothing here locks, so calls on one Browser must not overlap.
 */
#include "utils/mdns/browser.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ze_zidev_ivo::utils::mdns {

namespace {

bool key_equals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lx = x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x;
        const auto ly = y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y;
        return lx == ly;
    });
}

// Known answers of a PTR query carry no more than fits one packet comfortably.
constexpr std::size_t MAX_KNOWN_ANSWERS = 16;

// Browses of one type, or instances on one host, may want the same question in one step; it is
// then asked once.
void add_question(Message& m, const Name& name, std::uint16_t type) {
    for (const auto& q : m.questions) {
        if (q.type == type && same_name(q.name, name)) {
            return;
        }
    }
    m.questions.push_back({.name = name, .type = type});
}

}  // namespace

// Splits at the first '=': "a=b=c" gives key a with value b=c, "a=" an empty value and "a" no
// value at all. Empty strings and those starting with '=' are dropped; repeated keys stay, in
// order.
std::vector<TxtProperty> txt_properties(const Txt& txt) {
    std::vector<TxtProperty> out;
    for (const auto& s : txt.strings) {
        const auto eq = s.find('=');
        if (s.empty() || eq == 0) {
            continue;
        }
        if (eq == std::string::npos) {
            out.push_back({s, std::nullopt});
        } else {
            out.push_back({s.substr(0, eq), std::vector<std::uint8_t>(s.begin() + static_cast<std::ptrdiff_t>(eq) + 1, s.end())});
        }
    }
    return out;
}

// The first of several equal keys wins. The pointer refers into this service's own list, so it
// must not outlive it.
const TxtProperty* ResolvedService::txt_property(std::string_view key) const {
    for (const auto& p : txt) {
        if (key_equals(p.key, key)) {
            return &p;
        }
    }
    return nullptr;
}

std::string debug_text(const Event& event) {
    using base::Quoted;
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SearchStarted>) {
                return fmt::format("SearchStarted({})", Quoted{e.type});
            } else if constexpr (std::is_same_v<E, ServiceFound>) {
                return fmt::format("ServiceFound({}, {})", Quoted{e.type}, Quoted{e.fullname});
            } else if constexpr (std::is_same_v<E, ServiceRemoved>) {
                return fmt::format("ServiceRemoved({}, {})", Quoted{e.type}, Quoted{e.fullname});
            } else if constexpr (std::is_same_v<E, SearchStopped>) {
                return fmt::format("SearchStopped({})", Quoted{e.type});
            } else {
                std::string addrs;
                for (const auto& a : e.service->addresses) {
                    addrs += addrs.empty() ? "" : ", ";
                    addrs += a.to_string();
                }
                return fmt::format("ServiceResolved({}, host: {}, port: {}, addresses: {{{}}})",
                                   Quoted{e.service->fullname}, Quoted{e.service->host}, e.service->port, addrs);
            }
        },
        event);
}

void Browser::add_browse(std::uint64_t id, std::string_view type, Clock::time_point now, Output& out) {
    // The first query is due at `now`, so the step below issues it at once and also reports
    // instances already in the cache.
    browses_.push_back({id, Name::from_text(type), now, QUERY_FIRST_INTERVAL, {}});
    step(now, out);
}

std::vector<std::uint64_t> Browser::stop_browse(std::string_view type, Clock::time_point now, Output& out) {
    const Name name = Name::from_text(type);
    std::vector<std::uint64_t> ids;
    // The predicate also records the id and the event; erase_if calls it once per browse.
    // Instances of a stopped browse get no ServiceRemoved.
    std::erase_if(browses_, [&](const Browse& b) {
        if (!same_name(b.type, name)) {
            return false;
        }
        ids.push_back(b.id);
        out.events.emplace_back(b.id, SearchStopped{b.type.text()});
        return true;
    });
    step(now, out);
    return ids;
}

void Browser::on_message(const Message& message, Clock::time_point now, Output& out) {
    if (!message.is_response()) {
        return;
    }
    // Everything is cached before the one step, so a response carrying PTR, SRV, TXT and addresses
    // together can be found and resolved in a single pass.
    for (const auto* section : {&message.answers, &message.additionals}) {
        for (const auto& rec : *section) {
            if (rec.rclass != CLASS_IN) {
                continue;
            }
            switch (rec.type) {
                case TYPE_PTR:
                case TYPE_SRV:
                case TYPE_TXT:
                case TYPE_A:
                case TYPE_AAAA: (void)cache_.add(rec, now); break;
                default: break;
            }
        }
    }
    step(now, out);
}

void Browser::on_time(Clock::time_point now, Output& out) { step(now, out); }

void Browser::note_deadline(Clock::time_point t, Clock::time_point now) {
    // Times not after `now` are dropped, so a moment already handled cannot become the next
    // deadline.
    if (t > now && (!next_deadline_ || t < *next_deadline_)) {
        next_deadline_ = t;
    }
}

void Browser::step(Clock::time_point now, Output& out) {
    (void)cache_.expire(now);
    // Collected anew in this step; a kept value could belong to a stopped browse or an instance
    // already resolved.
    next_deadline_.reset();
    Message query;  // one message for everything asked in this step
    for (auto& b : browses_) {
        // Instances that are gone (goodbye or expiry), then the ones newly announced.
        const auto ptrs = cache_.find(b.type, TYPE_PTR, now);
        std::erase_if(b.instances, [&](const Instance& inst) {
            const bool present = std::ranges::any_of(ptrs, [&](const RecordCache::Live& l) {
                return same_name(std::get<Name>(l.record->data), inst.name);
            });
            if (!present) {
                out.events.emplace_back(b.id, ServiceRemoved{b.type.text(), inst.name.text()});
            }
            return !present;
        });
        for (const auto& l : ptrs) {
            const Name& target = std::get<Name>(l.record->data);
            const bool known = std::ranges::any_of(b.instances, [&](const Instance& i) { return same_name(i.name, target); });
            if (!known) {
                // Asking waits for ASK_DELAY, as the other records may arrive by themselves
                // meanwhile.
                b.instances.push_back({target, now, now + ASK_DELAY, QUERY_FIRST_INTERVAL, nullptr});
                out.events.emplace_back(b.id, ServiceFound{b.type.text(), target.text()});
            }
        }

        for (auto& inst : b.instances) {
            const auto srvs = cache_.find(inst.name, TYPE_SRV, now);
            const auto txts = cache_.find(inst.name, TYPE_TXT, now);
            std::vector<asio::ip::address> addresses;
            const Srv* srv = srvs.empty() ? nullptr : &std::get<Srv>(srvs.front().record->data);
            if (srv) {
                for (const auto& l : cache_.find(srv->target, TYPE_A, now)) {
                    addresses.emplace_back(asio::ip::address_v4(std::get<Ipv4>(l.record->data)));
                }
                for (const auto& l : cache_.find(srv->target, TYPE_AAAA, now)) {
                    addresses.emplace_back(asio::ip::address_v6(std::get<Ipv6>(l.record->data)));
                }
            }
            const bool complete = srv && !txts.empty() && !addresses.empty();
            const auto give_up = inst.found + RESOLVE_WAIT;
            // Without an SRV there is no host or port to report, however long it takes. With one,
            // missing TXT or addresses are waited for until RESOLVE_WAIT after discovery; then the
            // service goes out incomplete.
            if (srv && (complete || now >= give_up)) {
                auto service = std::make_shared<ResolvedService>();
                service->fullname = inst.name.text();
                service->host = srv->target.text();
                service->port = srv->port;
                service->addresses = std::move(addresses);
                if (!txts.empty()) {
                    service->txt = txt_properties(std::get<Txt>(txts.front().record->data));
                    service->txt_received = true;
                }
                // Reported only when something differs from the last report, such as a new port or
                // a TXT arriving late. `reported` and the event share one object, stored before
                // the move empties `service`.
                if (!inst.reported || *inst.reported != *service) {
                    inst.reported = service;
                    out.events.emplace_back(b.id, ServiceResolved{std::move(service)});
                }
            } else if (srv) {
                note_deadline(give_up, now);
            }
            // next_ask stays as it is, so if a record expires later the instance is asked about
            // again once that time has passed.
            if (complete) {
                continue;
            }
            if (now >= inst.next_ask) {
                // Ask only for what is missing.
                if (!srv) {
                    add_question(query, inst.name, TYPE_SRV);
                }
                if (txts.empty()) {
                    add_question(query, inst.name, TYPE_TXT);
                }
                // The host name comes from the SRV, so address questions have to wait for it.
                if (srv && addresses.empty()) {
                    add_question(query, srv->target, TYPE_A);
                    add_question(query, srv->target, TYPE_AAAA);
                }
                // Gaps between questions double up to QUERY_MAX_INTERVAL: d, 2d, 4d for a first
                // interval d.
                inst.next_ask = now + inst.ask_interval;
                inst.ask_interval = std::min<Clock::duration>(inst.ask_interval * 2, QUERY_MAX_INTERVAL);
            }
            note_deadline(inst.next_ask, now);
        }

        if (now >= b.next_query) {
            add_question(query, b.type, TYPE_PTR);
            // Known answers (RFC 6762 §7.1): the PTRs we hold with more than half their TTL left.
            for (const auto& l : ptrs) {
                // The limit counts the whole message, so browses due in the same step share its
                // sixteen places.
                if (!l.fresh || query.answers.size() >= MAX_KNOWN_ANSWERS) {
                    continue;
                }
                Record known = *l.record;
                // The copy states the time remaining here, and mDNS forbids the cache-flush bit in
                // known answers.
                known.ttl = l.ttl_left;
                known.cache_flush = false;
                const bool dup = std::ranges::any_of(query.answers, [&](const Record& r) { return r == known; });
                if (!dup) {
                    query.answers.push_back(std::move(known));
                }
            }
            b.next_query = now + b.interval;
            b.interval = std::min<Clock::duration>(b.interval * 2, QUERY_MAX_INTERVAL);
            // Emitted with every repeat of the query, not only the first.
            out.events.emplace_back(b.id, SearchStarted{b.type.text()});
        }
        note_deadline(b.next_query, now);
    }
    // With no browse left the deadline stays empty; leftover records are expired by whichever step
    // comes next.
    if (!browses_.empty()) {
        if (const auto e = cache_.next_expiry()) {
            note_deadline(*e, now);
        }
    }
    if (!query.questions.empty()) {
        out.queries.push_back(std::move(query));
    }
}

}  // namespace ze_zidev_ivo::utils::mdns
