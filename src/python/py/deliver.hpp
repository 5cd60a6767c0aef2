// Calling a Python callback from any thread, the one way the binding does it: with the GIL, the
// callable is copied out of its slot, the arguments are built and the call is made after the slot
// is unlocked. A forced unwind (interpreter exit) passes; every other failure ends here and leaves
// no Python error set.
//   bool called = py::deliver(PY_IMP_DATA_CALLBACK, py::SILENT, [&] {
//       return std::array{py::new_int(chip), py::new_float_list(values)};
//   });
// What the call raised goes to the policy: SILENT discards it; a policy with `failed` hands its
// description to the caller's own record, and one with `missing` reports an empty slot. The
// result says whether the slot held a callable (None counts).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>

#include "python/py/callback_slot.hpp"
#include "python/py/error.hpp"
#include "python/py/gil.hpp"

namespace ze_zidev_ivo::python::py {

struct CallbackErrors {
    void (*failed)(const std::string& description) noexcept = nullptr;  // nullptr: discarded
    void (*missing)() noexcept = nullptr;                                 // nullptr: not reported
};
inline constexpr CallbackErrors SILENT{};

// `build` returns the positional arguments as a std::array of Ref.
template <typename Build>
bool deliver(const PyCallbackSlot& slot, const CallbackErrors& errors, Build&& build) noexcept {
    bool found = false;
    with_gil([&] {
        try {
            const Ref func = slot.get();
            if (!func) {
                if (errors.missing != nullptr) {
                    errors.missing();
                }
                return;
            }
            found = true;
            try {
                const auto args = build();
                std::array<PyObject*, std::tuple_size_v<std::decay_t<decltype(args)>>> raw{};
                for (std::size_t i = 0; i < raw.size(); ++i) {
                    raw[i] = args[i].get();
                }
                check(PyObject_Vectorcall(func.get(), raw.data(), raw.size(), nullptr));
            } catch (const Error&) {
                if (errors.failed != nullptr) {
                    errors.failed(take_error_description());
                } else {
                    PyErr_Clear();
                }
            }
        } catch (const ForcedUnwind&) {
            throw;
        } catch (...) {
            PyErr_Clear();
        }
    });
    return found;
}

}  // namespace ze_zidev_ivo::python::py
