// The bridge from the logging facade (base/log.hpp) to Python `logging`. Installed once by module
// start-up; C++ code just uses ZE_INFO(...) etc. and never calls it directly.
#pragma once

namespace ze_zidev_ivo::python::py {

// Imports Python `logging`, installs the bridge as the one logger and sets the maximum level to
// Debug. Raises RuntimeError "Failed to initialize python logging" when `logging` cannot be imported.
void install_logging_bridge();

}  // namespace ze_zidev_ivo::python::py
