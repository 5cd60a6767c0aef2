#pragma once

#include <Python.h>

namespace ze_zidev_ivo::python::ble {

// Fills the submodule "ble" (module start-up).
void init_ble_module(PyObject* module);

}  // namespace ze_zidev_ivo::python::ble
