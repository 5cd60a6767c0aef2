// Records and state codes that the Bluetooth side hands to the event slots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ze_zidev_ivo::ble {

enum class ConnectionState : std::uint8_t { Connecting = 0, Connected = 1, Disconnecting = 2, Disconnected = 3 };

// The switch has no default, so a value cast from outside the enumeration, such as 4, falls
// through to "Unknown".
constexpr std::string_view connection_state_name(ConnectionState s) noexcept {
    switch (s) {
        case ConnectionState::Connecting: return "Connecting";
        case ConnectionState::Connected: return "Connected";
        case ConnectionState::Disconnecting: return "Disconnecting";
        case ConnectionState::Disconnected: return "Disconnected";
    }
    return "Unknown";
}

inline constexpr std::string_view DEFAULT_DEVICE_NAME = "N/A";

// Equality compares all five fields: two results for one id that differ just in rssi, say -60 and
// -61, are unequal.
struct ScanResult {
    std::string id;  // lower-case hyphenated peripheral id
    std::string name;
    std::int16_t rssi = 0;
    bool is_in_pairing_mode = false;
    // Starts at 0, so an unset level cannot be told from a real level of 0.
    std::uint8_t battery_level = 0;

    friend bool operator==(const ScanResult&, const ScanResult&) = default;
};

// A new field joins the defaulted equality by itself, but has to be added to the formatter below
// by hand.
struct BLEDeviceInfo {
    std::string manufacturer;
    std::string model;
    std::string serial;
    std::string hardware;
    std::string firmware;

    friend bool operator==(const BLEDeviceInfo&, const BLEDeviceInfo&) = default;
};

}  // namespace ze_zidev_ivo::ble

// BLEDeviceInfo { manufacturer: "M", model: "N", serial: "S", hardware: "H", firmware: "F" }
template <>
struct fmt::formatter<ze_zidev_ivo::ble::BLEDeviceInfo> : fmt::formatter<std::string_view> {
    // parse comes from the string_view formatter, so a width such as {:>80} is accepted, yet it
    // has no effect because the fields are written straight to the output.
    template <typename Ctx>
    auto format(const ze_zidev_ivo::ble::BLEDeviceInfo& d, Ctx& ctx) const {
        using ze_zidev_ivo::base::Quoted;
        // Doubled braces print as single literal ones.
        return fmt::format_to(ctx.out(),
                              "BLEDeviceInfo {{ manufacturer: {}, model: {}, serial: {}, hardware: {}, "
                              "firmware: {} }}",
                              Quoted{d.manufacturer}, Quoted{d.model}, Quoted{d.serial},
                              Quoted{d.hardware}, Quoted{d.firmware});
    }
};
