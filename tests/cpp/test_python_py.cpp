// The binding layer seen from Python: argument lists, typed extraction, classes, borrow flag,
// callback slots, error descriptions and the logging bridge, in an embedded interpreter.
#include <Python.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "py_embed.hpp"
#include "python/py/borrow.hpp"
#include "python/py/callback_slot.hpp"
#include "python/py/class.hpp"
#include "python/py/convert.hpp"
#include "python/py/enum.hpp"
#include "python/py/error.hpp"
#include "python/py/function.hpp"
#include "python/py/gil.hpp"
#include "python/py/logging.hpp"
#include "python/py/module.hpp"

namespace py = ze_zidev_ivo::python::py;
using ze_test::run_python;

namespace {

// Green and Dark share code 1 on purpose. take_color must refuse Shade.Dark with a TypeError, and
// Color.Green must differ from Shade.Dark, although Color.Green == 1 holds. With distinct codes, a
// check that compared only numbers would pass unnoticed.
constexpr py::EnumMember COLOR_MEMBERS[] = {{"Red", 0}, {"Green", 1}};
constexpr py::EnumDef COLOR_DEF{"Color", COLOR_MEMBERS};
py::Class COLOR{py::enum_spec<COLOR_DEF>()};
constexpr py::EnumMember SHADE_MEMBERS[] = {{"Dark", 1}};
constexpr py::EnumDef SHADE_DEF{"Shade", SHADE_MEMBERS};
py::Class SHADE{py::enum_spec<SHADE_DEF>()};

// The take_ functions each read argument 0 through one typed accessor and convert the result back,
// so a snippet compares what C++ received with what it passed. A failed extraction never reaches
// the conversion back.
py::Ref take_str(PyObject*, const py::Args& a) { return py::new_str(a.str(0)); }
py::Ref take_str_keep_nul(PyObject*, const py::Args& a) { return py::new_str(a.str_keep_nul(0)); }
py::Ref take_bytes(PyObject*, const py::Args& a) { return py::new_bytes(a.bytes(0)); }
py::Ref take_bool(PyObject*, const py::Args& a) { return py::new_bool(a.boolean(0)); }
// The unsigned variants all return through new_uint, so the width is enforced only on the way in:
// take_u8 gives back 255 but raises OverflowError for 256.
py::Ref take_u64(PyObject*, const py::Args& a) { return py::new_uint(a.u64(0)); }
py::Ref take_u32(PyObject*, const py::Args& a) { return py::new_uint(a.u32(0)); }
py::Ref take_u16(PyObject*, const py::Args& a) { return py::new_uint(a.u16(0)); }
py::Ref take_u8(PyObject*, const py::Args& a) { return py::new_uint(a.u8(0)); }
py::Ref take_i64(PyObject*, const py::Args& a) { return py::new_int(a.i64(0)); }
py::Ref take_f64(PyObject*, const py::Args& a) { return py::new_float(a.f64(0)); }
// The result is always a list of Python floats, so [1, 2.5, True] comes back as [1.0, 2.5, 1.0].
py::Ref take_seq(PyObject*, const py::Args& a) { return py::new_float_list(a.f64_seq(0)); }
// The accessor is given COLOR because it checks the argument's class before yielding the code; a
// bare int 1 is refused even though it equals Green's code.
py::Ref take_color(PyObject*, const py::Args& a) { return py::new_int(a.enum_code(0, COLOR)); }

// The separator makes the binding of each position visible: three(sn="c", model="b", id="a") must
// still give "a|b|c".
py::Ref three(PyObject*, const py::Args& a) {
    return py::new_str(std::string(a.str(0)) + "|" + std::string(a.str(1)) + "|" + std::string(a.str(2)));
}

// The second item reports whether b is None. An omitted b and an explicit None look the same here:
// optional(1) and optional(1, None) both give (1, True).
py::Ref optional(PyObject*, const py::Args& a) {
    return py::new_tuple({py::Ref::borrow(a[0]), py::new_bool(a.is_none(1))});
}

// Emits one record per level, marked by its first letter. The text is passed as an argument and
// not as the format, so braces or percent signs in it come through unchanged: "100% {}" is logged
// as "e 100% {}".
py::Ref log_all(PyObject*, const py::Args& a) {
    const std::string_view text = a.str(0);
    ZE_ERROR("ze_zidev_ivo::probe", "e {}", text);
    ZE_WARN("ze_zidev_ivo::probe", "w {}", text);
    ZE_INFO("ze_zidev_ivo::probe", "i {}", text);
    ZE_DEBUG("ze_zidev_ivo::probe", "d {}", text);
    ZE_TRACE("ze_zidev_ivo::probe", "t {}", text);
    return py::none();
}

// Records from C++ threads, several targets each, while this thread waits without the GIL.
py::Ref log_from_threads(PyObject*, const py::Args& a) {
    // Both counts are read while the GIL is still held, because extraction works on Python
    // objects.
    const auto threads = a.u32(0);
    const auto records = a.u32(1);
    {
        // Workers may need the GIL to deliver their records. If this thread kept it while joining
        // them, both sides would wait for ever. The enclosing block ends the release before none()
        // is built.
        py::GilRelease unlocked;
        std::vector<std::thread> workers;
        for (std::uint32_t t = 0; t < threads; ++t) {
            // The thread number is captured by value, since the loop changes t while earlier
            // workers are still running.
            workers.emplace_back([t, records] {
                for (std::uint32_t i = 0; i < records; ++i) {
                    const bool even = (i % 2) == 0;
                    // Alternating the target makes each thread switch between two loggers. With 8
                    // threads and 250 records, each thread sends 125 to each target, 2000 in all.
                    ZE_INFO(even ? "ze_zidev_ivo::threads::even" : "ze_zidev_ivo::threads::odd", "{} {}", t, i);
                }
            });
        }
        // Every worker must be joined before the vector goes away; destroying a joinable
        // std::thread terminates the process.
        for (auto& w : workers) {
            w.join();
        }
    }
    return py::none();
}

// A record emitted while an exception is pending must leave that exception in place.
py::Ref log_then_fail(PyObject*, const py::Args&) {
    // The exception is set first so that the log call runs with it pending. Throwing py::Error
    // then hands over the pending exception, and the caller must see ValueError "kept", not an
    // error from logging.
    PyErr_SetString(PyExc_ValueError, "kept");
    ZE_ERROR("ze_zidev_ivo::probe", "about to fail");
    throw py::Error{};
}

// Throws an ordinary standard exception with no Python error set, so the function wrapper has to
// translate it; the test expects a RuntimeError carrying the same text.
py::Ref cxx_throw(PyObject*, const py::Args&) { throw std::runtime_error("plain C++ failure"); }

// Calls the given object without arguments and returns None on success, or the description of the
// exception it raised. An object that can't be called, such as None, also ends up in the
// description path with a TypeError.
py::Ref describe(PyObject*, const py::Args& a) {
    PyObject* result = PyObject_CallNoArgs(a[0]);
    if (result != nullptr) {
        Py_DECREF(result);
        return py::none();
    }
    // Taking the description must also clear the pending exception, which the next check confirms.
    // Returning a string with an error still set would make the interpreter raise a SystemError.
    const std::string text = py::take_error_description();
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    return py::new_str(text);
}

// One slot shared by all the slot_ functions and alive for the whole process. The CallbackSlot
// test expects it to be empty at the start, so any other test that uses it must clear it
// afterwards.
py::PyCallbackSlot SLOT;

py::Ref slot_set(PyObject*, const py::Args& a) {
    SLOT.set(a[0]);
    return py::none();
}
py::Ref slot_clear(PyObject*, const py::Args&) {
    SLOT.clear();
    return py::none();
}
// Returns a pair because None is a legal stored value: (True, None) means None was stored, (False,
// None) means the slot is empty. An empty Ref is replaced by None before it goes into the tuple.
py::Ref slot_get(PyObject*, const py::Args&) {
    py::Ref object = SLOT.get();
    return py::new_tuple({py::new_bool(static_cast<bool>(object)), object ? object : py::none()});
}

// Calls the slot's object from a C++ thread that takes the GIL itself.
py::Ref slot_call_from_thread(PyObject*, const py::Args& a) {
    const auto value = a.u32(0);
    // The GIL has to be given up before the join, or the worker would block on acquiring it while
    // this thread waits for the worker.
    py::GilRelease unlocked;
    std::thread worker([value] {
        // Declared before the references below so that it is destroyed last: f and arg drop their
        // counts while the GIL is still held.
        py::Gil gil;
        ASSERT_TRUE(gil);
        // An empty slot makes the call a no-op. After slot_clear, slot_call_from_thread(8) leaves
        // the list at [7].
        if (py::Ref f = SLOT.get()) {
            py::Ref arg = py::new_uint(value);
            PyObject* r = PyObject_CallOneArg(f.get(), arg.get());
            EXPECT_NE(r, nullptr);
            Py_XDECREF(r);
        }
    });
    worker.join();
    return py::none();
}

// The C++ value carried inside each Python Counter object. The methods below reach it through
// unbox, and the borrow flag sits beside it in the boxed object.
struct Counter {
    long value;
};

// The start value is extracted before new_boxed is called, so a bad argument raises without
// creating an object.
py::Ref counter_new(PyTypeObject* type, const py::Args& a) { return py::new_boxed<Counter>(type, a.i64(0)); }
// Changes the boxed value in place and returns the new total: a Counter started at 5 gives 7 after
// bump(2).
py::Ref counter_bump(PyObject* self, const py::Args& a) {
    auto& c = py::unbox<Counter>(self);
    c.value += a.i64(0);
    return py::new_int(c.value);
}
// Holds the exclusive borrow for as long as the callback runs, which lets a snippet nest a second
// borrow of the same object. The guard frees the flag on scope exit, also when the callback's
// error leaves as a C++ exception.
py::Ref counter_exclusive(PyObject* self, const py::Args& a) {
    py::Exclusive use(py::unbox_object<Counter>(self).borrow);
    return py::call(a[0], {});
}
// Same shape with a shared borrow: a nested shared call succeeds, a nested exclusive one is
// refused.
py::Ref counter_shared(PyObject* self, const py::Args& a) {
    py::Shared use(py::unbox_object<Counter>(self).borrow);
    return py::call(a[0], {});
}
py::Ref counter_value(PyObject* self) { return py::new_int(py::unbox<Counter>(self).value); }

// The $self marker is dropped by inspect for bound methods, so C(0).bump shows "(by)". The empty
// last entry ends the table, as CPython finds its length that way.
PyMethodDef COUNTER_METHODS[] = {
    py::method<"bump($self, by)", counter_bump>(),
    py::method<"exclusive($self, func)", counter_exclusive>(),
    py::method<"shared($self, func)", counter_shared>(),
    {},
};
// Only a getter is registered, so assigning to value raises AttributeError. The empty entry ends
// the table.
PyGetSetDef COUNTER_GETTERS[] = {py::getter<counter_value>("value"), {}};
// The size, the deallocator and counter_new must all use the same boxed type; a mismatch would
// allocate one layout and destroy another.
py::Class COUNTER{{
    .name = "Counter",
    .basicsize = py::boxed_size<Counter>,
    .dealloc = py::boxed_dealloc<Counter>,
    .constructor = py::constructor<"(start)", counter_new>(),
    .methods = COUNTER_METHODS,
    .getters = COUNTER_GETTERS,
}};
// Has no constructor on purpose: calling Plain() must raise TypeError with "No constructor defined
// for Plain".
py::Class PLAIN{{.name = "Plain"}};

// The signature text supplies the Python name, the keyword names and the names used in error
// messages. Its parameter order must match the indexes the C++ function reads. The definitions
// have static storage because CPython function objects keep pointing at them.
PyMethodDef TAKE_STR = py::function<"take_str(value)", take_str>();
PyMethodDef TAKE_STR_KEEP_NUL = py::function<"take_str_keep_nul(value)", take_str_keep_nul>();
PyMethodDef TAKE_BYTES = py::function<"take_bytes(value)", take_bytes>();
PyMethodDef TAKE_BOOL = py::function<"take_bool(value)", take_bool>();
PyMethodDef TAKE_U64 = py::function<"take_u64(value)", take_u64>();
PyMethodDef TAKE_U32 = py::function<"take_u32(value)", take_u32>();
PyMethodDef TAKE_U16 = py::function<"take_u16(value)", take_u16>();
PyMethodDef TAKE_U8 = py::function<"take_u8(value)", take_u8>();
PyMethodDef TAKE_I64 = py::function<"take_i64(value)", take_i64>();
PyMethodDef TAKE_F64 = py::function<"take_f64(value)", take_f64>();
PyMethodDef TAKE_SEQ = py::function<"take_seq(value)", take_seq>();
PyMethodDef TAKE_COLOR = py::function<"take_color(value)", take_color>();
PyMethodDef THREE = py::function<"three(id, model, sn)", three>();
// The default in the signature is what makes b optional; a has none, so calling without it reports
// one missing argument.
PyMethodDef OPTIONAL = py::function<"optional(a, b=None)", optional>();
PyMethodDef LOG_ALL = py::function<"log_all(text)", log_all>();
PyMethodDef LOG_FROM_THREADS = py::function<"log_from_threads(threads, records)", log_from_threads>();
PyMethodDef LOG_THEN_FAIL = py::function<"log_then_fail()", log_then_fail>();
PyMethodDef CXX_THROW = py::function<"cxx_throw()", cxx_throw>();
PyMethodDef DESCRIBE = py::function<"describe(func)", describe>();
PyMethodDef SLOT_SET = py::function<"slot_set(func)", slot_set>();
PyMethodDef SLOT_CLEAR = py::function<"slot_clear()", slot_clear>();
PyMethodDef SLOT_GET = py::function<"slot_get()", slot_get>();
PyMethodDef SLOT_CALL = py::function<"slot_call_from_thread(value)", slot_call_from_thread>();

// TAKE_STR is also listed in ENTRIES, so one definition is added to two modules. The copy reached
// through probe.sub must report "sub" as its __module__.
const py::Entry SUB_ENTRIES[] = {SHADE, TAKE_STR};
void fill_sub(PyObject* module) { py::fill(module, SUB_ENTRIES); }

// The order shows up in __all__: SignaturesAndDocs checks that the first four names are Color,
// Counter, Plain and take_str. Add new entries after those.
const py::Entry ENTRIES[] = {
    COLOR,      COUNTER,   PLAIN,     TAKE_STR, TAKE_BYTES, TAKE_BOOL, TAKE_U64,         TAKE_U32,
    TAKE_U16,   TAKE_U8,   TAKE_I64,  TAKE_F64, TAKE_SEQ,   TAKE_COLOR, THREE,           OPTIONAL,
    LOG_ALL,    LOG_FROM_THREADS,     LOG_THEN_FAIL,        CXX_THROW, DESCRIBE,         SLOT_SET,
    SLOT_CLEAR, SLOT_GET,  SLOT_CALL, TAKE_STR_KEEP_NUL,
};

// Fills the module during import. The submodule is added after the entries, which puts "sub" at
// the end of __all__ as the test expects.
void body(PyObject* module) {
    py::install_logging_bridge();
    py::fill(module, ENTRIES);
    py::add_submodule(module, "sub", fill_sub);
}

// A state size of -1 tells CPython that the module keeps its state in globals. The method table is
// null because fill adds the functions.
PyModuleDef PROBE_DEF = {PyModuleDef_HEAD_INIT, "probe", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* init_probe() { return py::init_module(PROBE_DEF, body); }

// Prefixed to each snippet passed to run. The logger is set to DEBUG before any record is sent,
// since enabled levels are fixed at a target's first record and Python's default of WARNING would
// drop info and debug. raises treats match as a substring and returns the full message, so a
// caller can compare it exactly; a wrong exception type becomes an AssertionError. Index and
// Floaty offer only __index__ and only __float__.
const char* const PRELUDE = R"PY(
import sys, inspect, logging
logging.getLogger("ze_zidev_ivo").setLevel(logging.DEBUG)
import probe

def raises(exc, func, *args, match=None, **kwargs):
    try:
        func(*args, **kwargs)
    except exc as e:
        if match is not None:
            assert match in str(e), (match, str(e))
        return str(e)
    except BaseException as e:
        raise AssertionError(f"{func.__name__}{args}: {type(e).__name__}: {e}, wanted {exc.__name__}")
    raise AssertionError(f"{func.__name__}{args} did not raise {exc.__name__}")

class Index:
    def __init__(self, v): self.v = v
    def __index__(self): return self.v

class Floaty:
    def __float__(self): return 2.5
)PY";

class Binding : public testing::Test {
protected:
    // Runs once, before the first test. The built-in module must be registered before the
    // interpreter starts, because CPython reads that table during initialisation; only then can
    // the prelude import probe.
    static void SetUpTestSuite() {
        PyImport_AppendInittab("probe", init_probe);
        ze_test::start_python();
        run_python(PRELUDE);
    }
    static void run(const std::string& code) { run_python(std::string(PRELUDE) + code); }
};

// Checks the harness itself: a Python assertion must turn into a gtest failure. Without that,
// every other snippet here could fail without being noticed.
TEST_F(Binding, FailingSnippetFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(run_python("assert 1 == 2, 'seen'"), "AssertionError: seen");
}

// Pins what introspection tools see. A function without documentation has None as __doc__, while
// Counter, which has a constructor signature, has an empty string. The submodule is reachable only
// as an attribute and is not entered in sys.modules.
TEST_F(Binding, SignaturesAndDocs) {
    run(R"PY(
f = probe.three
assert f.__text_signature__ == "(id, model, sn)" and f.__doc__ is None
assert f.__module__ == "probe" and f.__name__ == "three"
assert list(inspect.signature(f).parameters) == ["id", "model", "sn"]
assert str(inspect.signature(probe.optional)) == "(a, b=None)"
assert probe.sub.take_str.__module__ == "sub"
assert probe.__all__[:4] == ["Color", "Counter", "Plain", "take_str"] and probe.__all__[-1] == "sub"
assert probe.sub.__all__ == ["Shade", "take_str"] and "probe.sub" not in sys.modules
C = probe.Counter
assert C.__text_signature__ == "(start)" and C.__doc__ == "" and C.__module__ == "builtins"
assert C.bump.__text_signature__ == "($self, by)" and C.bump.__doc__ is None
assert str(inspect.signature(C(0).bump)) == "(by)"
assert probe.Plain.__doc__ is None and probe.Plain.__module__ == "builtins"
)PY");
}

// The messages follow CPython's own wording, including plurals and list punctuation: two missing
// names are joined by "and", three also take commas. Methods are reported with their class, as in
// Counter.bump(), and a value of the wrong type is reported under its parameter name.
TEST_F(Binding, ArgumentListErrors) {
    run(R"PY(
t = probe.three
assert t("a", "b", "c") == "a|b|c"
assert t(sn="c", model="b", id="a") == "a|b|c"
assert t("a", sn="c", model="b") == "a|b|c"
raises(TypeError, t, "a", match="three() missing 2 required positional arguments: 'model' and 'sn'")
raises(TypeError, t, match="missing 3 required positional arguments: 'id', 'model', and 'sn'")
raises(TypeError, t, "a", "b", "c", "d", match="three() takes 3 positional arguments but 4 were given")
raises(TypeError, t, "a", "b", "c", id="x", match="three() got multiple values for argument 'id'")
raises(TypeError, t, "a", "b", "c", serial="x", match="three() got an unexpected keyword argument 'serial'")
raises(TypeError, t, "a", "b", 3, match="argument 'sn'")
assert probe.optional(1) == (1, True) and probe.optional(1, None) == (1, True)
assert probe.optional(1, b=2) == (1, False) and probe.optional(a=1) == (1, True)
raises(TypeError, probe.optional, match="missing 1 required positional argument: 'a'")
raises(TypeError, probe.log_then_fail, 1, match="takes 0 positional arguments but 1 was given")
raises(TypeError, probe.Counter, match="Counter.__new__() missing 1 required positional argument: 'start'")
raises(TypeError, probe.Counter, 1, start=2, match="got multiple values for argument 'start'")
raises(TypeError, probe.Counter(1).bump, match="Counter.bump() missing 1 required positional argument: 'by'")
assert probe.Counter(start=1).bump(by=2) == 3
)PY");
}

// Types are compared as well as values because True == 1 and 1 == 1.0 in Python; a str subclass
// must come back as plain str. Overflow has two stages for narrow types: 2**32 for take_u32 fits
// the wider integer and fails the range check, while 2**64 already fails as "too big". A lone
// surrogate can't be encoded as UTF-8, hence the UnicodeEncodeError.
TEST_F(Binding, TypedExtraction) {
    run(R"PY(
import array
class S(str): pass
class B(bytes): pass
OK = [
    (probe.take_str, "héllo", "héllo"), (probe.take_str, S("sub"), "sub"), (probe.take_str, "", ""),
    (probe.take_bytes, b"\x00\xff", b"\x00\xff"), (probe.take_bytes, B(b"ab"), b"ab"),
    (probe.take_bool, True, True), (probe.take_bool, False, False),
    (probe.take_u64, 0, 0), (probe.take_u64, 2**64 - 1, 2**64 - 1), (probe.take_u64, True, 1),
    (probe.take_u64, Index(7), 7),
    (probe.take_u32, 2**32 - 1, 2**32 - 1), (probe.take_u16, 65535, 65535), (probe.take_u8, 255, 255),
    (probe.take_i64, -2**63, -2**63), (probe.take_i64, Index(-3), -3),
    (probe.take_f64, 1, 1.0), (probe.take_f64, 1.5, 1.5), (probe.take_f64, Floaty(), 2.5),
    (probe.take_f64, Index(4), 4.0), (probe.take_f64, True, 1.0),
]
for f, value, expected in OK:
    got = f(value)
    assert got == expected and type(got) is type(expected), (f.__name__, value, got)

ERRORS = [
    (probe.take_str, b"x", TypeError), (probe.take_str, None, TypeError), (probe.take_str, 1, TypeError),
    (probe.take_bytes, bytearray(b"x"), TypeError), (probe.take_bytes, memoryview(b"x"), TypeError),
    (probe.take_bytes, "x", TypeError),
    (probe.take_bool, 1, TypeError), (probe.take_bool, None, TypeError), (probe.take_bool, 0.0, TypeError),
    (probe.take_u64, -1, OverflowError), (probe.take_u64, 2**64, OverflowError),
    (probe.take_u64, 1.0, TypeError), (probe.take_u64, "1", TypeError), (probe.take_u64, None, TypeError),
    (probe.take_u32, 2**32, OverflowError), (probe.take_u32, -1, OverflowError),
    (probe.take_u16, 65536, OverflowError), (probe.take_u8, 256, OverflowError),
    (probe.take_i64, 2**63, OverflowError), (probe.take_i64, 0.5, TypeError),
    (probe.take_f64, "1.0", TypeError), (probe.take_f64, None, TypeError), (probe.take_f64, 10**400, OverflowError),
    (probe.take_color, 1, TypeError), (probe.take_color, probe.sub.Shade.Dark, TypeError),
    (probe.take_color, None, TypeError),
]
for f, value, exc in ERRORS:
    raises(exc, f, value, match="argument 'value': ")

raises(OverflowError, probe.take_u32, 2**32, match="out of range integral type conversion attempted")
raises(OverflowError, probe.take_u16, -1, match="out of range integral type conversion attempted")
raises(OverflowError, probe.take_u32, 2**64, match="too big")
raises(OverflowError, probe.take_u64, -1, match="can't convert negative int to unsigned")
raises(TypeError, probe.take_color, 1, match="'int' object cannot be converted to 'Color'")
raises(UnicodeEncodeError, probe.take_str, "\ud800")
# A text is taken whole or not at all: a C string made from it would end at the NUL.
for text in ["a\x00b", "\x00", "abc\x00"]:
    assert raises(ValueError, probe.take_str, text) == "argument 'value': embedded null character"
    assert probe.take_str_keep_nul(text) == text
assert raises(ValueError, probe.three, "a", "b", "c\x00d") == "argument 'sn': embedded null character"
raises(TypeError, probe.take_str_keep_nul, b"x", match="argument 'value': ")
assert probe.take_color(probe.Color.Green) == 1 and probe.take_color(value=probe.Color.Red) == 0
)PY");
}

// Text is refused even when empty, whereas bytes count as a sequence of integers. Sets, dicts and
// generators are refused too. Strides must be respected: every second item of 1, 2, 3, 4 is [1.0,
// 3.0]. In the shrinking case, converting the first of three items clears the list, so the length
// has to be checked again at each step and the result is [1.0]. The numpy cases run only if it is
// installed; ">f8" covers big-endian data.
TEST_F(Binding, FloatSequences) {
    run(R"PY(
import array
s = probe.take_seq
CASES = [
    ([], []), ([1, 2.5, True], [1.0, 2.5, 1.0]), ((0.5, -1), [0.5, -1.0]), (range(3), [0.0, 1.0, 2.0]),
    (array.array("d", [1.5, 2.5]), [1.5, 2.5]), (array.array("f", [0.5]), [0.5]),
    (array.array("i", [3]), [3.0]), (memoryview(array.array("d", [1, 2, 3, 4]))[::2], [1.0, 3.0]),
    (b"\x01\x02", [1.0, 2.0]), ([Floaty(), Index(2)], [2.5, 2.0]),
]
for value, expected in CASES:
    got = s(value)
    assert got == expected and all(type(x) is float for x in got), (value, got)
for bad in ["abc", "", {1.0}, {1: 2}, 5, None, (x for x in [1.0]), [1.0, "x"], [[1.0]]]:
    raises(TypeError, s, bad, match="argument 'value': ")
raises(TypeError, s, "1", match="Can't extract `str` to `Vec`")

class Shrinking:
    # The list shrinks while it is read: the reader must stop at the new end.
    def __init__(self, owner): self.owner = owner
    def __float__(self):
        self.owner.clear()
        return 1.0
data = []
data.extend([Shrinking(data), 2.0, 3.0])
assert s(data) == [1.0]

try:
    import numpy as np
except ImportError:
    np = None
if np is not None:
    assert s(np.arange(4.0)) == [0.0, 1.0, 2.0, 3.0]
    assert s(np.arange(6.0)[::3]) == [0.0, 3.0]
    assert s(np.arange(3, dtype=np.int32)) == [0.0, 1.0, 2.0]
    assert s(np.array([0.5], dtype=np.float32)) == [0.5]
    assert s(np.array([1.0], dtype=">f8")) == [1.0]
    raises(TypeError, s, np.zeros((2, 2)), match="argument 'value': ")
)PY");
}

// Instances have no __dict__ and accept no new attributes, and neither class can be subclassed.
TEST_F(Binding, ClassRules) {
    run(R"PY(
C = probe.Counter
c = C(5)
assert c.bump(2) == 7 and c.value == 7
raises(AttributeError, setattr, c, "value", 1)
raises(AttributeError, setattr, c, "other", 1)
assert not hasattr(c, "__dict__")
raises(TypeError, type, "Sub", (C,), {})
raises(TypeError, type, "Sub", (probe.Plain,), {})
assert raises(TypeError, probe.Plain) == "No constructor defined for Plain"
raises(TypeError, C, "x", match="argument 'start': ")
del c
assert repr(probe.Color.Red) == "Color.Red" and probe.Color.Green == 1
assert probe.Color.Green != probe.sub.Shade.Dark
)PY");
}

// The wording depends on which borrow is refused: an exclusive request reports "Already borrowed"
// whatever is held, a shared one "Already mutably borrowed". The flag belongs to one object, so
// borrowing a second Counter inside the first works.
TEST_F(Binding, BorrowFlag) {
    run(R"PY(
c = probe.Counter(0)
assert c.exclusive(lambda: 1) == 1
assert raises(RuntimeError, c.exclusive, lambda: c.exclusive(lambda: 0)) == "Already borrowed"
assert raises(RuntimeError, c.shared, lambda: c.exclusive(lambda: 0)) == "Already borrowed"
assert raises(RuntimeError, c.exclusive, lambda: c.shared(lambda: 0)) == "Already mutably borrowed"
assert c.shared(lambda: c.shared(lambda: 2)) == 2
# Each failure left the flag free.
assert c.exclusive(lambda: 3) == 3
other = probe.Counter(0)
assert c.exclusive(lambda: other.exclusive(lambda: 4)) == 4
)PY");
}

// Covers both ways out of a bound function: a standard C++ exception, and py::Error for an
// exception already set in Python.
TEST_F(Binding, CxxExceptionsBecomePythonErrors) {
    run(R"PY(
raises(RuntimeError, probe.cxx_throw, match="plain C++ failure")
raises(ValueError, probe.log_then_fail, match="kept")
)PY");
}

// boom raises inside a Python frame, so there is a traceback. Calling None fails before any frame
// is entered, so the description ends with "traceback: None". The traceback's address varies,
// hence the checks on start and end only.
TEST_F(Binding, ErrorDescription) {
    run(R"PY(
def boom(): raise ValueError("x")
d = probe.describe(boom)
assert d.startswith("PyErr { type: <class 'ValueError'>, value: ValueError('x'), traceback: Some(<traceback object at "), d
assert d.endswith(">) }"), d
d = probe.describe(None)
assert d.startswith("PyErr { type: <class 'TypeError'>, value: TypeError(") and d.endswith("traceback: None }"), d
)PY");
}

// Storing len releases the Reentrant object, whose finaliser then stores seen.append. The final
// value must be seen.append, so the setter has to put the new object in place before it releases
// the old one, and hold no lock while doing so.
TEST_F(Binding, CallbackSlot) {
    run(R"PY(
import gc
assert probe.slot_get() == (False, None)
probe.slot_set(None)
assert probe.slot_get() == (True, None)
seen = []
probe.slot_set(seen.append)
probe.slot_call_from_thread(7)
assert seen == [7]

class Reentrant:
    # Releasing the old object runs this finaliser, which calls the setter: no deadlock.
    def __del__(self):
        probe.slot_set(seen.append)
probe.slot_set(Reentrant())
probe.slot_set(len)
gc.collect()
assert probe.slot_get() == (True, seen.append)
probe.slot_clear()
assert probe.slot_get() == (False, None)
probe.slot_call_from_thread(8)
assert seen == [7]
)PY");
}

// The handler sits on the parent logger and gets the children's records by propagation; "::" in a
// target becomes "." in the logger name. log_all emits five records but four arrive, as the trace
// one is dropped. After the level is raised to ERROR there are still four, because the target's
// levels were fixed earlier. Loggers are global to the process, so the handler is removed even
// when an assertion fails.
TEST_F(Binding, LoggingBridge) {
    run(R"PY(
records = []
class Keep(logging.Handler):
    def emit(self, r):
        records.append((r.name, r.levelno, r.getMessage(), r.pathname, r.lineno))
keep = Keep()
logging.getLogger("ze_zidev_ivo").addHandler(keep)
try:
    probe.log_all("x")
    assert [(n, l, m) for n, l, m, _, _ in records] == [
        ("ze_zidev_ivo.probe", 40, "e x"), ("ze_zidev_ivo.probe", 30, "w x"),
        ("ze_zidev_ivo.probe", 20, "i x"), ("ze_zidev_ivo.probe", 10, "d x")], records
    assert all(p.endswith("tests/cpp/test_python_py.cpp") and line > 0 for _, _, _, p, line in records)
    # The message is handed over as it stands, never %-formatted again.
    records.clear()
    probe.log_all("100% {}")
    assert records[0][2] == "e 100% {}"

    records.clear()
    probe.log_from_threads(8, 250)
    assert len(records) == 2000
    assert {n for n, *_ in records} == {"ze_zidev_ivo.threads.even", "ze_zidev_ivo.threads.odd"}

    # Enabled levels are fixed at a target's first record.
    logging.getLogger("ze_zidev_ivo.probe").setLevel(logging.ERROR)
    records.clear()
    probe.log_all("y")
    assert len(records) == 4
finally:
    logging.getLogger("ze_zidev_ivo").removeHandler(keep)
)PY");
}

}  // namespace
