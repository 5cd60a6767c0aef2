// DNS message fuzzer: any bytes parse or are refused cleanly; whatever parses re-encodes and parses
// back to the same message, and a browser fed with it keeps its invariants.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "utils/mdns/browser.hpp"
#include "utils/mdns/dns.hpp"

namespace m = ze_zidev_ivo::utils::mdns;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = m::parse_message(std::span<const std::uint8_t>(data, size));
    if (!parsed.ok()) {
        check(!m::dns_error_text(parsed.error()).empty());
        return 0;
    }
    const m::Message& message = parsed.value();
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
        for (const auto& r : *section) {
            check(r.name.wire_len() <= m::MAX_NAME_LEN);
            if (r.type == m::TYPE_PTR) check(std::holds_alternative<m::Name>(r.data));
            if (r.type == m::TYPE_SRV) check(std::holds_alternative<m::Srv>(r.data));
        }
    }
    const auto bytes = m::encode_message(message);
    auto again = m::parse_message(bytes);
    check(again.ok());
    check(again.value() == message);
    check(m::encode_message(again.value()) == bytes);

    // As a response heard by a browse of the type its first name gives, if any.
    m::Browser browser;
    m::Browser::Output out;
    const auto t0 = m::Clock::time_point{};
    const std::string type = message.answers.empty() ? "_kelvora-eeg._tcp.local." : message.answers[0].name.text();
    browser.add_browse(1, type, t0, out);
    m::Message response = message;
    response.flags |= m::FLAG_RESPONSE;
    browser.on_message(response, t0 + std::chrono::milliseconds(1), out);
    browser.on_time(t0 + std::chrono::seconds(2), out);
    for (const auto& [id, event] : out.events) {
        check(id == 1);
        if (const auto* r = std::get_if<m::ServiceResolved>(&event)) check(r->service != nullptr);
    }
    return 0;
}
