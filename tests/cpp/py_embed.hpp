// Shared by the binding-layer tests: an embedded interpreter and a runner for Python snippets.
#pragma once

#include <Python.h>

#include <string>

#include <gtest/gtest.h>

namespace ze_test {

// Starts the interpreter with the system allocator (the sanitizers then see Python's blocks).
inline void start_python() {
    PyPreConfig pre;
    PyPreConfig_InitPythonConfig(&pre);
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    Py_PreInitialize(&pre);
    Py_InitializeEx(0);
}

// Runs `code` in a fresh namespace; a Python exception fails the test with its traceback.
inline void run_python(const std::string& code) {
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals, globals);
    if (result == nullptr) {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        std::string text = "<no description>";
        PyObject* tb_module = PyImport_ImportModule("traceback");
        PyObject* lines = tb_module == nullptr ? nullptr
                                               : PyObject_CallMethod(tb_module, "format_exception", "OOO", type,
                                                                     value, traceback ? traceback : Py_None);
        PyObject* empty = PyUnicode_FromString("");
        PyObject* joined = lines == nullptr || empty == nullptr ? nullptr : PyUnicode_Join(empty, lines);
        Py_XDECREF(empty);
        if (joined != nullptr) {
            text = PyUnicode_AsUTF8(joined);
        }
        PyErr_Clear();
        ADD_FAILURE() << text;
        Py_XDECREF(joined);
        Py_XDECREF(lines);
        Py_XDECREF(tb_module);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
    Py_XDECREF(result);
    Py_DECREF(globals);
}

}  // namespace ze_test
