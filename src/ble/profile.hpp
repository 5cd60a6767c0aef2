// The devices' GATT profile as this system sees it, and the rules that pick characteristics.
#pragma once

#include <algorithm>
#include <array>
#include <optional>

#include "base/uuid.hpp"
#include "ble/central.hpp"

namespace ze_zidev_ivo::ble {

using base::uuid_literal;

inline constexpr Uuid VRDL_SERVICE_UUID = uuid_literal("0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
inline constexpr Uuid PELLIX_SERVICE_UUID = uuid_literal("4de50001-a20c-ae01-bf63-0242ac130002");

inline constexpr std::uint16_t COMPANY_ID_PRIMARY = 0x4B56;
inline constexpr std::uint16_t COMPANY_ID_SECONDARY = 0x564B;

// Services whose characteristics may be the data (RX) and write (TX) characteristic.
inline constexpr std::array<Uuid, 3> DEVICE_SERVICE_UUIDS = {
    uuid_literal("4de5a20c-0001-ae0b-bf63-0242ac130002"),
    VRDL_SERVICE_UUID,
    PELLIX_SERVICE_UUID,
};

// Characteristics whose notifications are device data.
inline constexpr std::array<Uuid, 3> DATA_NOTIFY_UUIDS = {
    uuid_literal("0d740003-d26f-4dbb-95e8-a4f5c55c57a9"),
    uuid_literal("4de50003-a20c-ae01-bf63-0242ac130002"),
    uuid_literal("4de5a20c-0003-ae0b-bf63-0242ac130002"),
};

inline constexpr Uuid BATTERY_LEVEL_UUID = Uuid::from_u16(0x2A19);

// Manufacturer Name, Model Number, Serial Number, Hardware Revision, Firmware Revision: read in
// this order into the fields of BLEDeviceInfo.
inline constexpr std::array<Uuid, 5> DEVICE_INFO_UUIDS = {
    Uuid::from_u16(0x2A29), Uuid::from_u16(0x2A24), Uuid::from_u16(0x2A25),
    Uuid::from_u16(0x2A27), Uuid::from_u16(0x2A26),
};

template <std::size_t N>
constexpr bool contains(const std::array<Uuid, N>& set, const Uuid& u) {
    return std::find(set.begin(), set.end(), u) != set.end();
}

// The first characteristic (in set order) of a device service that has all of `properties`.
inline std::optional<Characteristic> find_device_characteristic(const CharacteristicSet& set,
                                                                std::uint8_t properties) {
    for (const Characteristic& c : set) {
        if (contains(DEVICE_SERVICE_UUIDS, c.service_uuid) && (c.properties & properties) == properties) {
            return c;
        }
    }
    return std::nullopt;
}

inline std::optional<Characteristic> find_rx_characteristic(const CharacteristicSet& set) {
    return find_device_characteristic(set, CHAR_PROP_NOTIFY);
}

// Write without response (0x04) alone does not qualify.
inline std::optional<Characteristic> find_tx_characteristic(const CharacteristicSet& set) {
    return find_device_characteristic(set, CHAR_PROP_WRITE);
}

// The first characteristic with this UUID, in any service.
inline std::optional<Characteristic> find_characteristic(const CharacteristicSet& set, const Uuid& uuid) {
    for (const Characteristic& c : set) {
        if (c.uuid == uuid) {
            return c;
        }
    }
    return std::nullopt;
}

}  // namespace ze_zidev_ivo::ble
