/*
 * Builds the messages for the Bluetooth module, each from an empty AppBle with one top-level field
 * set. They hold no id and no framing; encode_ble_request can add both.
 */
#include "proto/eeg_cap/ble_requests.hpp"

#include <utility>

namespace ze_zidev_ivo::proto::eeg_cap {

namespace ecp = ze_zidev_ivo::eeg_cap_proto;

ecp::AppBle ble_device_info_request() {
    ecp::AppBle m;
    m.device_info_req = ecp::BoolValue{true};
    return m;
}

ecp::AppBle wifi_config_request() {
    ecp::AppBle m;
    m.wifi_config_req = ecp::BoolValue{true};
    return m;
}

ecp::AppBle wifi_status_request() {
    ecp::AppBle m;
    m.wifi_status_req = ecp::BoolValue{true};
    return m;
}

ecp::AppBle set_ble_device_info_request(std::string model, std::string sn) {
    ecp::AppBle m;
    // Both strings arrive by value and are moved in, so a caller passing temporaries pays for no
    // copy.
    m.device_info = ecp::DeviceInfoConfig{std::move(model), std::move(sn), {}};
    return m;
}

ecp::AppBle set_wifi_config_request(bool enable, std::int32_t security, std::string ssid,
                                    std::string password) {
    ecp::AppBle m;
    // emplace makes the sub-message present, and the reference then fills it in place.
    auto& wifi = m.wifi_config.emplace();
    wifi.band_40mhz = ecp::UInt32Value{enable ? 1u : 0u};
    wifi.wpa_config = ecp::WpaConfig{security, std::move(ssid), std::move(password)};
    return m;
}

}  // namespace ze_zidev_ivo::proto::eeg_cap
