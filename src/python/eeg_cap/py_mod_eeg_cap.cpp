#include "python/eeg_cap/py_mod_eeg_cap.hpp"

#include "python/eeg_cap/py_ble_requests.hpp"
#include "python/eeg_cap/py_eeg_data.hpp"
#include "python/eeg_cap/py_filters.hpp"
#include "python/eeg_cap/py_leadoff.hpp"
#include "python/eeg_cap/py_mdns.hpp"
#include "python/py/module.hpp"
#include "python/py_enums.hpp"

namespace ze_zidev_ivo::python::eeg_cap {
namespace {

// The submodule's attributes, in this order (also the order of its __all__). One entry per line:
// a py::Class or a PyMethodDef made with py::function, declared in the header of its binding file.
const py::Entry ENTRIES[] = {
    EEG_SAMPLE_RATE,
    EEG_SIGNAL_GAIN,
    EEG_SIGNAL_SOURCE,
    IMU_SAMPLE_RATE,
    WIFI_SECURITY,
    LEAD_OFF_CHIP,
    LEAD_OFF_FREQ,
    LEAD_OFF_CURRENT,
    LOW_PASS_FILTER,
    HIGH_PASS_FILTER,
    BAND_PASS_FILTER,
    BAND_STOP_FILTER,
    // Functions, in this order:
    START_SCAN,
    STOP_SCAN,
    SET_EEG_BUFFER_CFG,
    SET_IMU_BUFFER_CFG,
    CLEAR_EEG_BUFFER,
    CLEAR_IMU_BUFFER,
    CLEAR_IMP_EEG_BUFFERS,
    GET_EEG_BUFFER,
    GET_IMU_BUFFER,
    PARSE_EEG_DATA,
    CALCULATE_FFT_DATA,
    APPLY_IMPENDANCE_FILTER,
    APPLY_DOWNSAMPLING,
    SET_ENV_NOISE_FILTER_CFG,
    REMOVE_ENV_NOISE,
    SET_MSG_RESP_CALLBACK,
    SET_EEG_DATA_CALLBACK,
    SET_IMU_DATA_CALLBACK,
    SET_IMP_DATA_CALLBACK,
    GET_BLE_DEVICE_INFO,
    GET_WIFI_CONFIG,
    GET_WIFI_STATUS,
    SET_BLE_DEVICE_INFO,
    SET_WIFI_CONFIG,
};

}  // namespace

void init_eeg_cap_module(PyObject* module) { py::fill(module, ENTRIES); }

}  // namespace ze_zidev_ivo::python::eeg_cap
