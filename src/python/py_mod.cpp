#include <Python.h>

static PyModuleDef MODULE_DEF = {PyModuleDef_HEAD_INIT, "ze_zidev_ivo", "", -1, nullptr,
                                 nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_ze_zidev_ivo() { return PyModule_Create(&MODULE_DEF); }
