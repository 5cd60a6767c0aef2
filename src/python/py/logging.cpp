#include "python/py/logging.hpp"

#include <Python.h>

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/log.hpp"
#include "base/process.hpp"
#include "python/py/error.hpp"
#include "python/py/exit.hpp"
#include "python/py/gil.hpp"

namespace ze_zidev_ivo::python::py {
namespace {

using base::Level;

constexpr std::array<int, 5> PYTHON_LEVELS = {40, 30, 20, 10, 5};

std::size_t level_index(Level level) { return static_cast<std::size_t>(level) - 1; }

// Keeps a pending Python error aside while a record is delivered, so that logging from code that
// is about to raise neither loses nor breaks on that error.
class SavedError {
public:
    SavedError() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~SavedError() {
        if (detail::may_release()) {
            PyErr_Restore(type_, value_, traceback_);
        }
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// A failure on the Python side of a delivery goes to stderr (sys.unraisablehook), never to the emitter.
void report_failure(PyObject* context) {
    if (PyErr_Occurred()) {
        PyErr_WriteUnraisable(context);
    }
}

class PythonLogger final : public base::Logger {
public:
    PythonLogger(PyObject* get_logger, PyObject* empty_args) : get_logger_(get_logger), empty_args_(empty_args) {}

    bool enabled(Level level, std::string_view target) noexcept override {
        const Target* entry = lookup(target);
        return entry != nullptr && entry->enabled[level_index(level)];
    }

    void log(const base::Record& record) noexcept override {
        const Target* entry = lookup(record.target);
        if (entry == nullptr || !entry->enabled[level_index(record.level)]) {
            return;
        }
        with_gil([&] { deliver(entry, record); });
    }

private:
    // Looked up once per target, kept (and never released) for the life of the process.
    struct Target {
        PyObject* name;
        PyObject* logger;
        std::array<bool, 5> enabled;
    };

    // Needs the GIL.
    void deliver(const Target* entry, const base::Record& record) {
        SavedError saved;
        Ref message = Ref::steal(PyUnicode_DecodeUTF8(record.message.data(),
                                                      static_cast<Py_ssize_t>(record.message.size()), "replace"));
        Ref path = Ref::steal(
            PyUnicode_DecodeUTF8(record.file.data(), static_cast<Py_ssize_t>(record.file.size()), "replace"));
        if (!message || !path) {
            report_failure(entry->logger);
            return;
        }
        Ref made = Ref::steal(PyObject_CallMethod(entry->logger, "makeRecord", "OiOIOOO", entry->name,
                                                  PYTHON_LEVELS[level_index(record.level)], path.get(), record.line,
                                                  message.get(), empty_args_, Py_None));
        if (!made) {
            report_failure(entry->logger);
            return;
        }
        Ref handled = Ref::steal(PyObject_CallMethod(entry->logger, "handle", "O", made.get()));
        if (!handled) {
            report_failure(entry->logger);
        }
    }

    const Target* find(std::string_view target) {
        std::lock_guard lock(mutex_);
        auto it = targets_.find(target);
        return it == targets_.end() ? nullptr : it->second;
    }

    const Target* lookup(std::string_view target) noexcept {
        try {
            if (const Target* entry = find(target)) {
                return entry;
            }
            // The GIL is taken with no lock held; the map's mutex is only taken under it afterwards.
            const Target* found = nullptr;
            with_gil([&] {
                SavedError saved;
                const Target* made = make_target(target);
                if (made == nullptr) {
                    return;
                }
                std::lock_guard lock(mutex_);
                auto [it, inserted] = targets_.emplace(std::string(target), made);
                if (!inserted) {
                    // Another thread was first; this copy is dropped (GIL still held).
                    Py_DECREF(made->name);
                    Py_DECREF(made->logger);
                    delete made;
                }
                found = it->second;
            });
            return found;
        } catch (...) {
            return nullptr;
        }
    }

    // Needs the GIL.
    const Target* make_target(std::string_view target) {
        std::string name;
        name.reserve(target.size());
        for (std::size_t i = 0; i < target.size(); ++i) {
            if (target.compare(i, 2, "::") == 0) {
                name.push_back('.');
                ++i;
            } else {
                name.push_back(target[i]);
            }
        }
        Ref py_name = Ref::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
        Ref logger = py_name ? Ref::steal(PyObject_CallOneArg(get_logger_, py_name.get())) : Ref();
        if (!logger) {
            report_failure(get_logger_);
            return nullptr;
        }
        std::array<bool, 5> enabled{};
        // Trace never reaches Python, whatever the logger says.
        for (std::size_t i = 0; i + 1 < enabled.size(); ++i) {
            Ref yes = Ref::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", PYTHON_LEVELS[i]));
            if (!yes) {
                report_failure(logger.get());
                continue;
            }
            enabled[i] = PyObject_IsTrue(yes.get()) == 1;
            PyErr_Clear();
        }
        return new Target{py_name.release(), logger.release(), enabled};
    }

    PyObject* get_logger_;  // logging.getLogger, owned
    PyObject* empty_args_;  // (), owned: makeRecord's args
    // Guards targets_; taken with or without the GIL, never held while taking it.
    base::ForkMutex mutex_{base::LockRank::Leaf};
    // Looked up by string_view, so a record allocates nothing once its target is known.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, const Target*, Hash, std::equal_to<>> targets_;
};

}  // namespace

void install_logging_bridge() {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    Ref get_logger = logging ? Ref::steal(PyObject_GetAttrString(logging.get(), "getLogger")) : Ref();
    if (!get_logger) {
        Ref cause = std::move(FetchedError::take().value);
        Ref error = check(PyObject_CallFunction(PyExc_RuntimeError, "s", "Failed to initialize python logging"));
        if (cause) {
            PyException_SetCause(error.get(), cause.release());
        }
        PyErr_SetObject(PyExc_RuntimeError, error.get());
        throw Error{};
    }
    Ref empty = check(PyTuple_New(0));
    // Never destroyed: records may arrive from any thread until the process ends.
    static PythonLogger* const BRIDGE = new PythonLogger(get_logger.release(), empty.release());
    base::set_logger(BRIDGE);
    base::set_max_level(Level::Debug);
    on_interpreter_exit([] { base::shutdown_logging(); });
}

}  // namespace ze_zidev_ivo::python::py
