// Interpreter exit. Code that owns threads registers a stop function once, when it starts them:
//   py::on_interpreter_exit([] { RUNTIME.stop_and_join(); });
// The functions run once, in registration order, from an atexit hook with the GIL released; from
// then on py::Gil refuses to take the GIL, so the logging bridge and the callback invokers do nothing.
#pragma once

#include <Python.h>

#include <functional>

namespace ze_zidev_ivo::python::py {

// Callable from any thread, with or without the GIL. The function must capture no Python object.
// Returns false once the exit hook ran: the caller must not start its threads then.
bool on_interpreter_exit(std::function<void()> stop);

// Module start-up: registers the atexit hook (needs the GIL). Throws py::Error.
void install_exit_hook();

}  // namespace ze_zidev_ivo::python::py
