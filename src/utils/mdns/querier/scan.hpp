// Discovery of networked EEG caps: browse their service type, take the first resolved service
// that passes the serial-number rule, hand back its address and port. Stopping ends discovery for
// the life of the process (the daemon is shut down and never created again).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "utils/mdns/browser.hpp"

namespace ze_zidev_ivo::utils::mdns {

inline constexpr std::string_view MDNS_SERVICE_TYPE = "_kelvora-eeg._tcp.local.";

struct ScanFound {
    std::string address;  // dotted decimal, or RFC 5952 without brackets or zone
    std::uint16_t port;
    friend bool operator==(const ScanFound&, const ScanFound&) = default;
};

// The scan's error is a text ("No service found", or the daemon's refusal). A daemon that cannot
// be created throws std::runtime_error with the reason, now and on every later call.
asio::awaitable<base::Result<ScanFound, std::string>> start_mdns_scan(std::optional<std::string> with_sn);
// Never fails: its failures are Warn records. Does not wait for a running scan.
asio::awaitable<void> stop_mdns_scan();

// Interpreter exit: shuts the daemon down if it runs and waits for its thread; no daemon is
// created afterwards.
void shutdown_mdns_for_exit() noexcept;

// The matching rule: with no serial number every service matches; else one whose TXT record was
// received and whose "sn" property is absent, or whose value text equals `with_sn` exactly.
// Logs "Model: {}" and "SN: {}".
bool service_matches(const ResolvedService& service, const std::optional<std::string>& with_sn);
// A TXT value as text: its UTF-8, or "" when absent or not valid UTF-8.
std::string txt_value_text(const TxtProperty& property);
// 1.5s, 2ms, 12.25µs, 0ns.
std::string elapsed_text(std::chrono::nanoseconds elapsed);

}  // namespace ze_zidev_ivo::utils::mdns
