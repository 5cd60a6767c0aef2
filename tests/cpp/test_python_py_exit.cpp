// Interpreter exit: stop functions run once, in order, without the GIL, while a C++ thread is
// still delivering records; afterwards no GIL is taken and no record is delivered.
#include <Python.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "py_embed.hpp"
#include "python/py/error.hpp"
#include "python/py/exit.hpp"
#include "python/py/gil.hpp"
#include "python/py/logging.hpp"

namespace py = ze_zidev_ivo::python::py;

namespace {

// The whole scenario sits in one test because finalising ends the interpreter for what follows.
TEST(InterpreterExit, StopsThreadsAndSilencesTheBridge) {
    ze_test::start_python();
    try {
        py::install_logging_bridge();
        py::install_exit_hook();
    } catch (const py::Error&) {
        PyErr_Print();
        FAIL() << "start-up failed";
    }
    // DEBUG lets the worker's INFO records through, and the NullHandler takes them without
    // printing.
    ze_test::run_python(R"PY(
import logging
logging.getLogger("ze_zidev_ivo").setLevel(logging.DEBUG)
logging.getLogger("ze_zidev_ivo").addHandler(logging.NullHandler())
)PY");

    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::thread worker([&] {
        while (!stop.load()) {
            ZE_INFO("ze_zidev_ivo::exit_test", "record {}", delivered.load());
            py::Gil gil;
            if (gil) {
                ++delivered;
            }
        }
    });
    while (delivered.load() < 100) {
        // The worker needs the GIL to raise the count, so this thread must give it up while
        // sleeping or the loop would never end.
        py::GilRelease unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<int> order;
    // Starts as true, so the check below also fails if the stop function never runs.
    std::atomic<bool> gil_held_in_stop{true};
    ASSERT_TRUE(py::on_interpreter_exit([&] {
        gil_held_in_stop = PyGILState_Check() != 0;
        stop = true;
        // Joining is possible only without the GIL: the worker may be waiting for it and would
        // then never see the stop flag.
        worker.join();
        order.push_back(1);
    }));
    ASSERT_TRUE(py::on_interpreter_exit([&] { order.push_back(2); }));

    ASSERT_EQ(Py_FinalizeEx(), 0);

    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(gil_held_in_stop.load());
    EXPECT_FALSE(py::interpreter_alive());
    // After finalising, a Gil object converts to false and does not touch the dead interpreter.
    py::Gil after;
    EXPECT_FALSE(after);
    EXPECT_FALSE(py::on_interpreter_exit([] {}));
    EXPECT_FALSE(ze_zidev_ivo::base::level_enabled(ze_zidev_ivo::base::Level::Error));
    ZE_ERROR("ze_zidev_ivo::exit_test", "dropped after exit");
}

}  // namespace
