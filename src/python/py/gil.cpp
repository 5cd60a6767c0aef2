#include "python/py/gil.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "python/py/error.hpp"
#include "python/py/exit.hpp"

namespace ze_zidev_ivo::python::py {
namespace {

using detail::INTERPRETER_ALIVE;

// Gil guards that passed the alive test and may still take or hold the GIL; the exit hook waits for
// them, so no thread calls PyGILState_Ensure on a finalised interpreter.
std::atomic<int> IN_FLIGHT{0};

// Guards EXIT_FUNCTIONS and EXITED; a leaf lock (nothing else is taken while it is held).
base::ForkMutex& exit_mutex() {
    static auto* mutex = new base::ForkMutex(base::LockRank::Leaf);
    return *mutex;
}
// Never destroyed: static destructors run after the interpreter is gone.
std::vector<std::function<void()>>& exit_functions() {
    static auto* functions = new std::vector<std::function<void()>>;
    return *functions;
}
bool EXITED = false;

// How long exit waits, in all, for threads still busy (stop functions and guards in flight): a
// callback stuck forever must not hang exit.
constexpr auto EXIT_WAIT = std::chrono::seconds(2);
// Written by the exit hook before the stop functions run; read by them.
std::atomic<std::chrono::steady_clock::rep> DEADLINE{0};

PyObject* run_exit_hook(PyObject*, PyObject*) {
    INTERPRETER_ALIVE.store(false, std::memory_order_seq_cst);
    const auto deadline = std::chrono::steady_clock::now() + EXIT_WAIT;
    DEADLINE.store(deadline.time_since_epoch().count(), std::memory_order_release);
    std::vector<std::function<void()>> functions;
    {
        std::lock_guard lock(exit_mutex());
        EXITED = true;
        functions.swap(exit_functions());
    }
    {
        GilRelease unlocked;
        for (auto& stop : functions) {
            try {
                stop();
            } catch (...) {
                // Exit goes on: a stop function that fails must not keep the process alive.
            }
        }
        while (IN_FLIGHT.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef EXIT_HOOK_DEF = {"_ze_zidev_ivo_exit", run_exit_hook, METH_NOARGS, nullptr};

}  // namespace

Gil::Gil() {
    IN_FLIGHT.fetch_add(1, std::memory_order_seq_cst);
    if (!INTERPRETER_ALIVE.load(std::memory_order_seq_cst)) {
        IN_FLIGHT.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    state_ = PyGILState_Ensure();
    held_ = true;
}

Gil::~Gil() {
    if (!held_) {
        return;
    }
    // A thread that the interpreter is ending has lost the GIL for good: nothing to release.
    if (detail::may_release()) {
        PyGILState_Release(state_);
    }
    IN_FLIGHT.fetch_sub(1, std::memory_order_seq_cst);
}

bool interpreter_alive() noexcept { return INTERPRETER_ALIVE.load(std::memory_order_acquire); }

void park_thread() noexcept {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

bool on_interpreter_exit(std::function<void()> stop) {
    std::lock_guard lock(exit_mutex());
    if (EXITED) {
        return false;
    }
    exit_functions().push_back(std::move(stop));
    return true;
}

std::chrono::steady_clock::time_point exit_deadline() noexcept {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(DEADLINE.load(std::memory_order_acquire)));
}

namespace {

// A forked child has only the forking thread: the guards the parent's other threads had in
// flight are not its own, and its exit must not wait for them.
void forget_guards_in_flight() noexcept { IN_FLIGHT.store(0, std::memory_order_seq_cst); }

}  // namespace

void install_exit_hook() {
    static const bool watched = pthread_atfork(nullptr, nullptr, &forget_guards_in_flight) == 0;
    (void)watched;
    Ref atexit = check(PyImport_ImportModule("atexit"));
    Ref hook = check(PyCFunction_New(&EXIT_HOOK_DEF, nullptr));
    check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
}

}  // namespace ze_zidev_ivo::python::py
