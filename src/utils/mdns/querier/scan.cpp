#include "utils/mdns/querier/scan.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "runtime/async_mutex.hpp"
#include "utils/mdns/querier/daemon.hpp"

namespace ze_zidev_ivo::utils::mdns {

namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::utils::mdns";

// MDNS_DAEMON. Never destroyed: scans suspended at interpreter exit may still hold the daemon.
// Per process: a forked child has none of its parent's daemon thread, so it gets a slot of its own
// (and its own daemon on first use); the parent's is left alone.
struct DaemonSlot {
    // Guards every member; held only to create the daemon or to issue one command to it, never
    // while logging or waiting.
    std::mutex mutex;
    std::shared_ptr<Daemon> daemon;
    // Why creation failed; it is not tried again.
    std::optional<std::string> failure;
    bool exited = false;
};

DaemonSlot& daemon_slot() {
    static base::PerProcess<DaemonSlot> SLOT;
    return SLOT.get();
}

// MDNS_SCAN_LOCK: one scan waits for events at a time. Per process: a scan of the parent may hold
// it at the fork and never release it in the child.
runtime::AsyncMutex& scan_lock() {
    static base::PerProcess<runtime::AsyncMutex> LOCK;
    return LOCK.get();
}

// init_mdns_daemon: the daemon, created on first use. Throws when it cannot be had.
std::shared_ptr<Daemon> init_mdns_daemon() {
    DaemonSlot& slot = daemon_slot();
    std::unique_lock lock(slot.mutex);
    if (slot.daemon) return slot.daemon;
    if (!slot.failure) {
        if (slot.exited) {
            slot.failure = "the interpreter is exiting";
        } else {
            auto created = Daemon::create();
            if (created.ok()) {
                slot.daemon = std::move(created.value());
                return slot.daemon;
            }
            slot.failure = std::move(created.error());
        }
    }
    std::string failure = *slot.failure;
    lock.unlock();
    throw std::runtime_error(std::move(failure));
}

// The fraction's digits without trailing zeros, after a point; nothing when it is zero.
std::string fraction(std::uint64_t value, int digits) {
    if (value == 0) return {};
    std::string s = fmt::format(".{:0{}}", value, digits);
    while (s.back() == '0') s.pop_back();
    return s;
}

}  // namespace

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
    const std::uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
    if (ns >= 1'000'000'000) return fmt::format("{}{}s", ns / 1'000'000'000, fraction(ns % 1'000'000'000, 9));
    if (ns >= 1'000'000) return fmt::format("{}{}ms", ns / 1'000'000, fraction(ns % 1'000'000, 6));
    if (ns >= 1'000) return fmt::format("{}{}µs", ns / 1'000, fraction(ns % 1'000, 3));
    return fmt::format("{}ns", ns);
}

std::string txt_value_text(const TxtProperty& property) {
    if (!property.value || !base::valid_utf8(*property.value)) return {};
    return {property.value->begin(), property.value->end()};
}

bool service_matches(const ResolvedService& service, const std::optional<std::string>& with_sn) {
    if (!with_sn) return true;
    // No TXT yet is not "no sn": the browser reports the service again once its TXT arrives.
    if (!service.txt_received) return false;
    if (const TxtProperty* model = service.txt_property("model")) {
        ZE_INFO(TARGET, "Model: {}", txt_value_text(*model));
    }
    const TxtProperty* sn = service.txt_property("sn");
    if (sn == nullptr) return true;
    const std::string text = txt_value_text(*sn);
    ZE_INFO(TARGET, "SN: {}", text);
    return text == *with_sn;
}

asio::awaitable<base::Result<ScanFound, std::string>> start_mdns_scan(std::optional<std::string> with_sn) {
    ZE_INFO(TARGET, "Starting mdns scan");
    const std::shared_ptr<Daemon> daemon = init_mdns_daemon();
    auto guard = co_await scan_lock().lock();
    auto browsed = [&] {
        std::lock_guard lock(daemon_slot().mutex);
        return daemon->browse(MDNS_SERVICE_TYPE);
    }();
    if (!browsed.ok()) co_return base::Err{std::move(browsed.error())};
    EventReceiver events = std::move(browsed.value());
    for (;;) {
        const auto wait_start = Clock::now();
        auto received = co_await events.recv();
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wait_start);
        if (!received.ok()) {
            if (received.error().kind == runtime::RecvError::Lagged) continue;
            break;
        }
        const Event& event = received.value();
        if (const auto* resolved = std::get_if<ServiceResolved>(&event)) {
            const ResolvedService& s = *resolved->service;
            ZE_DEBUG(TARGET, "At {}: Resolved a new service: \n{}\n host: {}\n port: {}", elapsed_text(elapsed),
                     s.fullname, s.host, s.port);
            if (s.addresses.empty()) {
                ZE_WARN(TARGET, "No address found for service: {}", s.fullname);
                continue;
            }
            for (const auto& a : s.addresses) {
                ZE_INFO(TARGET, "Resolved Address: {}", a.to_string());
            }
            if (service_matches(s, with_sn)) {
                co_return ScanFound{s.addresses.front().to_string(), s.port};
            }
        } else if (std::holds_alternative<SearchStopped>(event)) {
            ZE_INFO(TARGET, "SearchStopped");
        } else {
            ZE_DEBUG(TARGET, "At {}: {}", elapsed_text(elapsed), debug_text(event));
        }
    }
    co_return base::Err{std::string("No service found")};
}

asio::awaitable<void> stop_mdns_scan() {
    ZE_INFO(TARGET, "Stopping mdns scan");
    const std::shared_ptr<Daemon> daemon = init_mdns_daemon();
    CommandResult stopped = base::Unit{};
    CommandResult shut = base::Unit{};
    {
        std::lock_guard lock(daemon_slot().mutex);
        stopped = daemon->stop_browse(MDNS_SERVICE_TYPE);
        shut = daemon->shutdown();
    }
    if (!stopped.ok()) ZE_WARN(TARGET, "Failed to stop browsing: {}", stopped.error());
    if (!shut.ok()) ZE_WARN(TARGET, "Failed to shutdown mdns: {}", shut.error());
    co_return;
}

void shutdown_mdns_for_exit() noexcept {
    std::shared_ptr<Daemon> daemon;
    {
        DaemonSlot& slot = daemon_slot();
        std::lock_guard lock(slot.mutex);
        slot.exited = true;
        daemon = std::move(slot.daemon);
    }
    if (daemon) daemon->join();
}

}  // namespace ze_zidev_ivo::utils::mdns
