#include "python/eeg_cap/py_leadoff.hpp"

#include <array>

#include "eeg_cap/leadoff.hpp"
#include "python/py/convert.hpp"
#include "python/py/function.hpp"
#include "python/py/deliver.hpp"

namespace ze_zidev_ivo::python::eeg_cap {

namespace ec = ze_zidev_ivo::eeg_cap;

py::PyCallbackSlot PY_IMP_DATA_CALLBACK;

namespace {

// Runs on a dispatch task's worker thread with no lock of the data path held. The callable is
// copied out of its slot under the GIL and called after the slot is unlocked; whatever it raises
// (None's TypeError too) is discarded. Only an empty slot counts as no callback.
bool deliver_imp_data(std::uint8_t chip, const ec::ImpedanceValues& values) noexcept {
    if (!PY_IMP_DATA_CALLBACK.is_set()) {
        return false;  // no GIL taken for nobody
    }
    return py::deliver(PY_IMP_DATA_CALLBACK, py::SILENT, [&] {
        std::array<double, ec::IMP_CHANNELS> widened;
        std::copy(values.begin(), values.end(), widened.begin());
        py::Ref chip_arg = py::new_int(chip);
        return std::array{std::move(chip_arg), py::new_float_list(widened)};
    });
}

// The end of a check empties the slot, on the Python thread that ends it (GIL held).
void clear_imp_data() noexcept { PY_IMP_DATA_CALLBACK.clear(); }

py::Ref clear_imp_eeg_buffers(PyObject*, const py::Args&) {
    ec::clear_imp_eeg_buffers();
    return py::none();
}

py::Ref set_imp_data_callback(PyObject*, const py::Args& a) {
    PY_IMP_DATA_CALLBACK.set(a[0]);
    ec::set_imp_data_sink(&deliver_imp_data, &clear_imp_data);
    return py::none();
}

}  // namespace

PyMethodDef CLEAR_IMP_EEG_BUFFERS = py::function<"clear_imp_eeg_buffers()", clear_imp_eeg_buffers>();
PyMethodDef SET_IMP_DATA_CALLBACK = py::function<"set_imp_data_callback(func)", set_imp_data_callback>();

}  // namespace ze_zidev_ivo::python::eeg_cap
