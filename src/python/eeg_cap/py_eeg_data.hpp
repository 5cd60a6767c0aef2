// eeg_cap functions of the data path: buffer sizes, clearing and reading the EEG and IMU buffers,
// decoding one sample block, and the msg_resp, eeg_data and imu_data callback setters.
#pragma once

#include <Python.h>

#include "python/py/callback_slot.hpp"

namespace ze_zidev_ivo::python::eeg_cap {

extern PyMethodDef SET_EEG_BUFFER_CFG;
extern PyMethodDef SET_IMU_BUFFER_CFG;
extern PyMethodDef CLEAR_EEG_BUFFER;
extern PyMethodDef CLEAR_IMU_BUFFER;
extern PyMethodDef GET_EEG_BUFFER;
extern PyMethodDef GET_IMU_BUFFER;
extern PyMethodDef PARSE_EEG_DATA;
extern PyMethodDef SET_MSG_RESP_CALLBACK;
extern PyMethodDef SET_EEG_DATA_CALLBACK;
extern PyMethodDef SET_IMU_DATA_CALLBACK;

// Called by the dispatch tasks with one str, the JSON text of a message that is not sample data.
extern py::PyCallbackSlot PY_MSG_RESP_CALLBACK;
// Stored for the application and never called: samples reach Python through the buffers.
extern py::PyCallbackSlot PY_EEG_DATA_CALLBACK;
extern py::PyCallbackSlot PY_IMU_DATA_CALLBACK;

}  // namespace ze_zidev_ivo::python::eeg_cap
