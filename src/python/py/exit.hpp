// Interpreter exit. Code that owns threads registers a stop function once, when it starts them:
//   py::on_interpreter_exit([] { RUNTIME.stop_and_join_until(py::exit_deadline()); });
// The functions run once, in registration order, from an atexit hook with the GIL released; from
// then on with_gil refuses to take the GIL, so the logging bridge and the callback invokers do nothing.
// The whole exit shares one deadline: a stop function waits for its threads until exit_deadline()
// and leaves a thread still busy in Python code (a callback that does not return) to the process's end.
#pragma once

#include <Python.h>

#include <chrono>
#include <functional>

namespace ze_zidev_ivo::python::py {

// Callable from any thread, with or without the GIL. The function must capture no Python object.
// Returns false once the exit hook ran: the caller must not start its threads then.
bool on_interpreter_exit(std::function<void()> stop);

// While the stop functions run: the moment by which exit goes on, whatever is still running.
std::chrono::steady_clock::time_point exit_deadline() noexcept;

// Module start-up: registers the atexit hook (needs the GIL). Throws py::Error.
void install_exit_hook();

}  // namespace ze_zidev_ivo::python::py
