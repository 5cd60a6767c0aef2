// The platform's Bluetooth backend, chosen here when the module is built: BlueZ on Linux, none
// elsewhere (init_adapter then reports "No Bluetooth backend available."). Another platform's
// backend is a folder under src/ble/ and a branch in platform.cpp; the host layer stays as it is.
//
//   ble::start_platform_backend(&register_stop);   // host start-up, once
//   ble::stop_platform_backend();                  // host exit, from the stop that register_stop registered
//
// The backend's threads start with its first manager. Just before, and only then, it calls
// `register_stop` once, which registers the host's exit call of stop_platform_backend and answers
// whether the host still runs; on false (the host is exiting) the backend starts nothing and that
// init fails with "The interpreter is exiting.".
#pragma once

namespace ze_zidev_ivo::ble {

using RegisterStop = bool (*)();

// Installs the backend as the manager factory (nothing without one). Not concurrent with itself.
void start_platform_backend(RegisterStop register_stop);
// Stops the backend's threads; any thread, nothing when they never started.
void stop_platform_backend() noexcept;

}  // namespace ze_zidev_ivo::ble
