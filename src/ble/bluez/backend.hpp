// The BlueZ backend of ble::Central: BlueZ's D-Bus API on the system bus.
//
// Peripheral ids: BlueZ names devices by address; the id of a device is the 48-bit address in
// the last six bytes of 00000000-0000-0000-0000-xxxxxxxxxxxx, so ids and addresses map one to
// one. "Discovered": a device is reported as discovered when BlueZ adds it, and, while our own
// discovery runs, at its first advertisement since that discovery started, so a device BlueZ
// already knew from an earlier scan is reported by every scan.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "ble/central.hpp"

namespace ze_zidev_ivo::ble::bluez {

// Bounds of the D-Bus calls and waits.
inline constexpr auto CALL_BOUND = std::chrono::milliseconds(10000);
inline constexpr auto CONNECT_BOUND = std::chrono::milliseconds(30000);
inline constexpr auto RESOLVE_BOUND = std::chrono::milliseconds(30000);

// A ManagerFactory: opens the shared connection to the system bus on first use (or after it was
// lost) and answers from BlueZ's object tree.
asio::awaitable<Result<std::shared_ptr<Manager>>> create_manager();

// Interpreter exit: stops the connection's thread.
void shutdown() noexcept;

}  // namespace ze_zidev_ivo::ble::bluez
