// The thirteen enumeration classes. Bindings read an enumeration argument as its code with
// a.enum_code(i, EEG_SIGNAL_GAIN) and cast it to the core enum.
#pragma once

#include "python/py/class.hpp"

namespace ze_zidev_ivo::python {

// Added to ze_zidev_ivo.
extern py::Class MSG_TYPE;
extern py::Class NOISE_TYPES;
extern py::Class DOWNSAMPLING_OPERATIONS;
// Added to ze_zidev_ivo.ble.
extern py::Class CENTRAL_ADAPTER_STATE;
extern py::Class CONNECTION_STATE;
// Added to ze_zidev_ivo.eeg_cap.
extern py::Class EEG_SAMPLE_RATE;
extern py::Class EEG_SIGNAL_GAIN;
extern py::Class EEG_SIGNAL_SOURCE;
extern py::Class IMU_SAMPLE_RATE;
extern py::Class WIFI_SECURITY;
extern py::Class LEAD_OFF_CHIP;
extern py::Class LEAD_OFF_FREQ;
extern py::Class LEAD_OFF_CURRENT;

}  // namespace ze_zidev_ivo::python
