// The requests to the cap's Bluetooth module, as pure functions of their arguments: msg_id is
// left at 0 for the sender to fill. Every field not named is absent.
#pragma once

#include <cstdint>
#include <string>

#include "proto/schema/eeg_cap_proto.hpp"

namespace ze_zidev_ivo::proto::eeg_cap {

eeg_cap_proto::AppBle ble_device_info_request();  // device_info_req true
eeg_cap_proto::AppBle wifi_config_request();      // wifi_config_req true
eeg_cap_proto::AppBle wifi_status_request();      // wifi_status_req true
// device_info {model, sn}; no mac.
eeg_cap_proto::AppBle set_ble_device_info_request(std::string model, std::string sn);
// wifi_config {band_40mhz {enable ? 1 : 0}, wpa_config {security, ssid, password}}: band_40mhz is
// always present, empty on the wire when enable is false.
eeg_cap_proto::AppBle set_wifi_config_request(bool enable, std::int32_t security, std::string ssid,
                                              std::string password);

}  // namespace ze_zidev_ivo::proto::eeg_cap
