/*
 * Gives Python access to the sample buffers, to the decoding of a single EEG packet and to the
 * data callbacks. Samples are pulled: the buffer functions take rows from the core and turn them
 * into lists of float lists. Other messages are pushed: set_msg_resp_callback fills a slot and
 * installs a sink, through which the core hands over JSON text for the callable in that slot.
 */
#include "python/eeg_cap/py_eeg_data.hpp"

#include <array>

#include "eeg_cap/data.hpp"
#include "eeg_cap/dispatch.hpp"
#include "proto/eeg_cap/eeg_data.hpp"
#include "python/py/convert.hpp"
#include "python/py/function.hpp"
#include "python/py/deliver.hpp"
#include "python/py_enums.hpp"

namespace ze_zidev_ivo::python::eeg_cap {

namespace ec = ze_zidev_ivo::eeg_cap;
namespace pe = ze_zidev_ivo::proto::eeg_cap;

py::PyCallbackSlot PY_MSG_RESP_CALLBACK;
py::PyCallbackSlot PY_EEG_DATA_CALLBACK;
py::PyCallbackSlot PY_IMU_DATA_CALLBACK;

namespace {

// A list whose items are set by the caller; items left unset are NULL until then, which
// PyList's dealloc tolerates if building fails halfway.
py::Ref new_list(std::size_t n) { return py::check(PyList_New(static_cast<Py_ssize_t>(n))); }

// PyList_SET_ITEM takes over the reference, hence the release(). It neither checks the index nor
// drops an earlier item, so it is only for a fresh list and for each index once.
void set_float(PyObject* list, std::size_t i, double value) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), py::new_float(value).release());
}

py::Ref set_eeg_buffer_cfg(PyObject*, const py::Args& a) {
    ec::set_eeg_buffer_len(a.u64(0));
    return py::none();
}
py::Ref set_imu_buffer_cfg(PyObject*, const py::Args& a) {
    ec::set_imu_buffer_len(a.u64(0));
    return py::none();
}
py::Ref clear_eeg_buffer(PyObject*, const py::Args&) {
    ec::clear_eeg_buffer();
    return py::none();
}
py::Ref clear_imu_buffer(PyObject*, const py::Args&) {
    ec::clear_imu_buffer();
    return py::none();
}

py::Ref get_eeg_buffer(PyObject*, const py::Args& a) {
    // Both arguments are converted before the rows are taken, so a bad clean raises while the
    // buffer is still untouched.
    const std::uint64_t take = a.u64(0);
    const bool clean = a.boolean(1);
    const ec::EegRows taken = ec::take_eeg_rows(take, clean);
    py::Ref rows = new_list(taken.size());
    std::array<double, pe::EEG_CHANNELS> values;
    for (std::size_t r = 0; r < taken.size(); ++r) {
        // A row that does not decode is kept as a list holding its sequence number alone, so its
        // place in the result is not lost. values is reused for every row and read only after a
        // successful decode.
        const bool decoded = taken.values(r, values);
        py::Ref row = new_list(decoded ? 1 + values.size() : 1);
        // Index 0 is the sequence number, as a float like the rest of the row, which shifts the
        // channels by one: channel 0 stands at index 1.
        set_float(row.get(), 0, static_cast<double>(taken.seq_num(r)));
        if (decoded) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                set_float(row.get(), i + 1, values[i]);
            }
        }
        // The outer list takes over the finished row. If a later row fails, releasing rows also
        // frees the ones already placed.
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(r), row.release());
    }
    return rows;
}

py::Ref get_imu_buffer(PyObject*, const py::Args& a) {
    const std::uint64_t take = a.u64(0);
    const bool clean = a.boolean(1);
    const std::vector<ec::ImuRow> taken = ec::take_imu_rows(take, clean);
    py::Ref rows = new_list(taken.size());
    for (std::size_t r = 0; r < taken.size(); ++r) {
        // Only the first len entries of values carry over, so rows can differ in length, and a len
        // of 0 gives an empty list.
        py::Ref row = new_list(taken[r].len);
        for (std::size_t i = 0; i < taken[r].len; ++i) {
            set_float(row.get(), i, static_cast<double>(taken[r].values[i]));
        }
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(r), row.release());
    }
    return rows;
}

py::Ref parse_eeg_data(PyObject*, const py::Args& a) {
    const std::span<const std::uint8_t> data = a.bytes(0);
    const std::uint8_t gain = a.enum_code(1, EEG_SIGNAL_GAIN);
    std::array<double, pe::EEG_CHANNELS> values;
    // Data that does not decode gives an empty list and not an exception, so callers have to check
    // the length. values has no initial contents and is read only after success.
    if (!pe::decode_eeg_packet(data, gain, values)) {
        return new_list(0);
    }
    return py::new_float_list(values);
}

// Lets the core ask whether a callable is set without handing over any text.
bool msg_resp_is_set() noexcept { return PY_MSG_RESP_CALLBACK.is_set(); }

// Runs on a dispatch task's worker thread. The callable is copied out of its slot under the GIL
// and called after the slot is unlocked; whatever it raises is discarded.
void deliver_msg_resp(std::string_view json) noexcept {
    py::deliver(PY_MSG_RESP_CALLBACK, py::SILENT, [&] { return std::array{py::new_str(json)}; });
}

py::Ref set_msg_resp_callback(PyObject*, const py::Args& a) {
    // The slot is filled before the sink is installed, so the first message through the sink finds
    // its callable. Later calls replace the callable and install the same pair of functions again.
    PY_MSG_RESP_CALLBACK.set(a[0]);
    // Nothing is delivered before a callback was ever set, so the sink is installed here.
    ec::set_msg_resp_sink({&msg_resp_is_set, &deliver_msg_resp});
    return py::none();
}
// No sink is installed here, unlike for msg_resp; the callable is only kept.
py::Ref set_eeg_data_callback(PyObject*, const py::Args& a) {
    PY_EEG_DATA_CALLBACK.set(a[0]);
    return py::none();
}
py::Ref set_imu_data_callback(PyObject*, const py::Args& a) {
    PY_IMU_DATA_CALLBACK.set(a[0]);
    return py::none();
}

}  // namespace

PyMethodDef SET_EEG_BUFFER_CFG = py::function<"set_eeg_buffer_cfg(eeg_buffer_len)", set_eeg_buffer_cfg>();
PyMethodDef SET_IMU_BUFFER_CFG = py::function<"set_imu_buffer_cfg(imu_buffer_len)", set_imu_buffer_cfg>();
PyMethodDef CLEAR_EEG_BUFFER = py::function<"clear_eeg_buffer()", clear_eeg_buffer>();
PyMethodDef CLEAR_IMU_BUFFER = py::function<"clear_imu_buffer()", clear_imu_buffer>();
// The result has one inner list per row. The parameter order here is the index order in the
// function: take is 0, clean is 1.
PyMethodDef GET_EEG_BUFFER = py::function<"get_eeg_buffer(take, clean)", get_eeg_buffer>();
PyMethodDef GET_IMU_BUFFER = py::function<"get_imu_buffer(take, clean)", get_imu_buffer>();
PyMethodDef PARSE_EEG_DATA = py::function<"parse_eeg_data(data, gain)", parse_eeg_data>();
PyMethodDef SET_MSG_RESP_CALLBACK = py::function<"set_msg_resp_callback(func)", set_msg_resp_callback>();
PyMethodDef SET_EEG_DATA_CALLBACK = py::function<"set_eeg_data_callback(func)", set_eeg_data_callback>();
PyMethodDef SET_IMU_DATA_CALLBACK = py::function<"set_imu_data_callback(func)", set_imu_data_callback>();

}  // namespace ze_zidev_ivo::python::eeg_cap
