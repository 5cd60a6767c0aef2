// eeg_cap functions of the lead-off check: emptying the chip windows and the imp_data callback
// setter. A check starts and stops on its TCP link (eeg_cap/tcp_link), which empties the slot
// through the clear hook installed with the sink.
#pragma once

#include <Python.h>

#include "python/py/callback_slot.hpp"

namespace ze_zidev_ivo::python::eeg_cap {

extern PyMethodDef CLEAR_IMP_EEG_BUFFERS;
extern PyMethodDef SET_IMP_DATA_CALLBACK;

// Called by the impedance computation as func(chip, values); emptied by stop_leadoff_check.
extern py::PyCallbackSlot PY_IMP_DATA_CALLBACK;

}  // namespace ze_zidev_ivo::python::eeg_cap
