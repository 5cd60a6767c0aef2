#pragma once

#include <Python.h>

namespace ze_zidev_ivo::python::eeg_cap {

// Fills the submodule "eeg_cap" (module start-up).
void init_eeg_cap_module(PyObject* module);

}  // namespace ze_zidev_ivo::python::eeg_cap
