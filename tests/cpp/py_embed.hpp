// Shared by the binding-layer tests: an embedded interpreter and a runner for Python snippets.
#pragma once

#include <Python.h>

#include <string>

#include <gtest/gtest.h>

namespace ze_test {

// Starts the interpreter with the system allocator (the sanitizers then see Python's blocks),
// with the test's own extension module `name` importable when one is given.
inline void start_python(const char* name = nullptr, PyObject* (*init)() = nullptr) {
    if (name != nullptr) {
        PyImport_AppendInittab(name, init);
    }
    PyPreConfig pre;
    PyPreConfig_InitPythonConfig(&pre);
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    Py_PreInitialize(&pre);
    Py_InitializeEx(0);
}

// Runs `code` in `globals`; a Python exception fails the test with its traceback.
inline void run_python_in(PyObject* globals, const std::string& code) {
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
}

// Runs `code` in a fresh namespace.
inline void run_python(const std::string& code) {
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    run_python_in(globals, code);
    Py_DECREF(globals);
}

// Runs `code` in __main__, whose names live on from one snippet to the next.
inline void run_python_main(const std::string& code) {
    run_python_in(PyModule_GetDict(PyImport_AddModule("__main__")), code);
}

// For the snippets: run(coro) runs a coroutine in a new event loop, until(predicate) polls from
// one, wait_until(predicate) from a thread; each fails at its bound instead of hanging.
inline constexpr const char* PY_BOUNDED_RUN = R"PY(
import asyncio, time

def run(coro, limit=20):
    async def bounded():
        return await asyncio.wait_for(coro, limit)
    return asyncio.run(bounded())

async def until(predicate, what="", limit=10):
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what() if callable(what) else what}"
        await asyncio.sleep(0.001)

def wait_until(predicate, what="", limit=10):
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what() if callable(what) else what}"
        time.sleep(0.001)
)PY";

}  // namespace ze_test
