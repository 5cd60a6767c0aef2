// eeg_cap requests to the cap's Bluetooth module: device information and Wi-Fi settings.
#pragma once

#include <Python.h>

namespace ze_zidev_ivo::python::eeg_cap {

extern PyMethodDef GET_BLE_DEVICE_INFO;
extern PyMethodDef GET_WIFI_CONFIG;
extern PyMethodDef GET_WIFI_STATUS;
extern PyMethodDef SET_BLE_DEVICE_INFO;
extern PyMethodDef SET_WIFI_CONFIG;

}  // namespace ze_zidev_ivo::python::eeg_cap
