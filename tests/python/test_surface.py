"""The whole Python surface walked against one table: the attributes of the module and of its
submodules ble and eeg_cap in order, every class (name, module, doc, text signature, method table,
attributes), every function (text signature, doc, module) and the argument rules of every call."""
import asyncio
import inspect
import json
import os
import re
import subprocess
import sys
import types
from dataclasses import dataclass, field

import pytest

import ze_zidev_ivo
from ze_zidev_ivo import ble, eeg_cap
import fixtures.witness as zw
from fixtures import netns

# Names of the table that are not built yet. Their entries are expected to fail; once a name lands
# its entries pass, pytest reports the strict xfail as a failure, and the name must go from here.
NOT_BUILT = set()


def marks(key):
    return [pytest.mark.xfail(strict=True, reason="not built yet")] if key in NOT_BUILT else []


# ---- argument kinds: a value that is accepted, values refused with TypeError, with OverflowError

@dataclass(frozen=True)
class Kind:
    good: object
    type_errors: tuple = ()
    overflows: tuple = ()
    overflow_text: str = ""  # the OverflowError's text, where it is fixed
    overflow_named: bool = True  # False: the OverflowError is a range check with a fixed text only


def gen():
    yield 1.0


MsgType = ze_zidev_ivo.MsgType
E = eeg_cap
OUT_OF_RANGE = "out of range integral type conversion attempted"

ALL_ENUMS = [ze_zidev_ivo.MsgType, ze_zidev_ivo.NoiseTypes, ze_zidev_ivo.DownsamplingOperations,
             ble.CentralAdapterState, ble.ConnectionState, E.EegSampleRate, E.EegSignalGain,
             E.EegSignalSource, E.ImuSampleRate, E.WiFiSecurity, E.LeadOffChip, E.LeadOffFreq,
             E.LeadOffCurrent]


def enum(cls, member):
    """Only members of `cls`: an int of the same code, a bool and a member of another class with
    the same code (where one exists) are refused."""
    good = getattr(cls, member)
    code = int(good)
    others = [v for c in ALL_ENUMS if c is not cls for v in vars(c).values() if type(v) is c]
    other = next((v for v in others if int(v) == code), others[0])
    return Kind(good, (code, bool(code), other, None, repr(good)))


STR = Kind("a", (1, b"a", None, ["a"]))
ID = Kind("00000000-0000-0000-0000-000000000000", (5, None, b"x"))
ADDR = Kind("127.0.0.1", (1, b"127.0.0.1", None))
BYTES = Kind(b"", (bytearray(b"ab"), memoryview(b"ab"), "ab", [1, 2], 1, None))
BOOL = Kind(False, (0, 1, None, "True"))
U32 = Kind(7, ("7", 7.0, None), (-1, 2**32), OUT_OF_RANGE)
PORT = Kind(9, ("80", 80.0, None), (-1, 65536), OUT_OF_RANGE)
COUNT = Kind(0, ("1", 1.0, None), (-1, 2**64))
CHANNEL = Kind(0, ("1", 1.0, None), (-1, 2**64))
WINDOW = Kind(1, ("1", 1.0, None), (-1, 2**64))
FLOAT = Kind(250.0, ("250", None, b"1", [1.0]))
SAMPLES = Kind([1.0, 2.0, 3.0, 4.0], ("1.0", {1.0}, gen(), 1.0, None, ["a"], [None]))
# The 32-bit range check follows the conversion and has a fixed text of its own.
GAIN_VALUE = Kind(7, (1.5, "1", None), (2**31, -(2**31) - 1), OUT_OF_RANGE, overflow_named=False)
ANY = Kind(None)
OPT_STR = Kind(None, (1, b"x", ["a"]))
UUIDS = Kind(None, ("0000180d-0000-1000-8000-00805f9b34fb", {"a"}, {"a": 1}, gen(), 5, [1], b"ab"))
PARSER = Kind(ze_zidev_ivo.MessageParser("dev-1", MsgType.Zorven), (None, 1, "dev-1", object()))


# ---- the table

def parse_signature(text):
    """'name($self, a, b=None)' -> ('name', ['a', 'b'], {'b'}, is_method)."""
    name, params = re.fullmatch(r"(\w*)\((.*)\)", text).groups()
    params = [p.strip() for p in params.split(",") if p.strip()]
    method = params[:1] == ["$self"]
    params = params[1:] if method else params
    return name, [p.split("=")[0] for p in params], {p.split("=")[0] for p in params if "=" in p}, method


@dataclass
class Fn:
    """A function or method, from its text signature as the user sees it."""
    signature: str
    kinds: tuple
    awaitable: bool = False
    owner: str = ""  # module or class name, filled by the table

    def __post_init__(self):
        self.name, self.params, self.defaults, self.method = parse_signature(self.signature)
        assert len(self.kinds) == len(self.params), self.signature

    @property
    def key(self):
        return f"{self.owner}.{self.name}"


def F(signature, *kinds, aw=False):
    return Fn(signature, kinds, aw)


@dataclass
class Cls:
    name: str
    signature: str | None = None  # constructor text signature; None: no constructor
    kinds: tuple = ()
    methods: list = field(default_factory=list)
    getters: tuple = ()
    enum: bool = False
    aiter: bool = False
    module: str = ""  # the module it is added to; "" for none

    def __post_init__(self):
        for m in self.methods:
            m.owner = self.name
            assert m.method, m.signature

    @property
    def key(self):
        return self.name


@dataclass
class Sub:
    name: str

    @property
    def key(self):
        return f"ze_zidev_ivo.{self.name}"


REQUEST = dict(aw=True)
TOP = [
    Cls("MsgType", enum=True),
    Cls("NoiseTypes", enum=True),
    Cls("DownsamplingOperations", enum=True),
    Cls("MessageParser", "(device_id, msg_type)", (STR, enum(MsgType, "Zorven")), [
        F("receive_data($self, data)", BYTES),
        F("start_message_stream($self)", aw=True),
    ]),
    Cls("MessageStream", aiter=True),
    Cls("PyTcpClient", "(addr, port)", (ADDR, PORT), [
        F("send_command($self, msg_id, data)", U32, BYTES, aw=True),
        F("connect($self, py_parser)", PARSER, aw=True),
        F("get_data_stream($self)", aw=True),
        F("get_device_info($self)", aw=True),
        F("start_leadoff_check($self, loop_check, freq, current)",
          BOOL, enum(E.LeadOffFreq, "Dc"), enum(E.LeadOffCurrent, "Cur6nA"), aw=True),
        F("stop_leadoff_check($self)", aw=True),
        F("start_eeg_stream($self)", aw=True),
        F("stop_eeg_stream($self)", aw=True),
        F("start_imu_stream($self)", aw=True),
        F("stop_imu_stream($self)", aw=True),
        F("get_eeg_config($self)", aw=True),
        F("get_imu_config($self)", aw=True),
        F("set_eeg_config($self, fs, gain, signal)", enum(E.EegSampleRate, "SR_250Hz"),
          enum(E.EegSignalGain, "GAIN_24"), enum(E.EegSignalSource, "NORMAL"), aw=True),
        F("set_imu_config($self, fs)", enum(E.ImuSampleRate, "SR_50Hz"), aw=True),
    ]),
    Cls("PyTcpStream", aiter=True),
    F("get_bytes()"),
    Sub("ble"),
    Sub("eeg_cap"),
]

BLE = [
    Cls("CentralAdapterState", enum=True),
    Cls("ConnectionState", enum=True),
    F("init_adapter()", aw=True),
    F("start_scan(with_uuids=None)", UUIDS, aw=True),
    F("stop_scan()", aw=True),
    F("connect(id)", ID, aw=True),
    F("disconnect(id)", ID, aw=True),
    F("set_adapter_state_callback(func)", ANY),
    F("set_device_discovered_callback(func)", ANY),
    F("set_scan_result_callback(func)", ANY),
    F("set_connection_state_callback(func)", ANY),
    F("set_received_data_callback(func)", ANY),
    F("set_battery_level_callback(func)", ANY),
    F("set_device_info_callback(func)", ANY),
]

FILTER_ATTRS = ("a", "d1", "d2", "w0", "w1", "w2")
BAND_ATTRS = ("a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4")
EEG_CAP = [
    Cls("EegSampleRate", enum=True),
    Cls("EegSignalGain", "(value)", (GAIN_VALUE,), enum=True),
    Cls("EegSignalSource", enum=True),
    Cls("ImuSampleRate", enum=True),
    Cls("WiFiSecurity", enum=True),
    Cls("LeadOffChip", enum=True),
    Cls("LeadOffFreq", enum=True),
    Cls("LeadOffCurrent", enum=True),
    Cls("LowPassFilter", "(fs, fl)", (FLOAT, Kind(10.0, FLOAT.type_errors)),
        [F("filter($self, iter)", SAMPLES)], FILTER_ATTRS),
    Cls("HighPassFilter", "(fs, fu)", (FLOAT, Kind(10.0, FLOAT.type_errors)),
        [F("filter($self, iter)", SAMPLES)], FILTER_ATTRS),
    Cls("BandPassFilter", "(fs, fl, fu)", (FLOAT, Kind(10.0, FLOAT.type_errors), Kind(30.0, FLOAT.type_errors)),
        [F("filter($self, iter)", SAMPLES)], BAND_ATTRS),
    Cls("BandStopFilter", "(fs, fl, fu)", (FLOAT, Kind(49.0, FLOAT.type_errors), Kind(51.0, FLOAT.type_errors)),
        [F("filter($self, iter)", SAMPLES)], BAND_ATTRS + ("r", "s")),
    F("start_scan(with_sn=None)", OPT_STR, aw=True),
    F("stop_scan()", aw=True),
    F("set_eeg_buffer_cfg(eeg_buffer_len)", Kind(1000, COUNT.type_errors, COUNT.overflows)),
    F("set_imu_buffer_cfg(imu_buffer_len)", Kind(1000, COUNT.type_errors, COUNT.overflows)),
    F("clear_eeg_buffer()"),
    F("clear_imu_buffer()"),
    F("clear_imp_eeg_buffers()"),
    F("get_eeg_buffer(take, clean)", COUNT, BOOL),
    F("get_imu_buffer(take, clean)", COUNT, BOOL),
    F("parse_eeg_data(data, gain)", BYTES, enum(E.EegSignalGain, "GAIN_24")),
    F("calculate_fft_data(data, fs)", SAMPLES, FLOAT),
    F("apply_impendance_filter(data, channel)", SAMPLES, CHANNEL),
    F("apply_downsampling(data, window_size, operation)", SAMPLES, WINDOW,
      enum(ze_zidev_ivo.DownsamplingOperations, "Mean")),
    F("set_env_noise_filter_cfg(noise_type, fs)", enum(ze_zidev_ivo.NoiseTypes, "FIFTY_AND_SIXTY"), FLOAT),
    F("remove_env_noise(data, channel)", SAMPLES, CHANNEL),
    F("set_msg_resp_callback(func)", ANY),
    F("set_eeg_data_callback(func)", ANY),
    F("set_imu_data_callback(func)", ANY),
    F("set_imp_data_callback(func)", ANY),
    F("get_ble_device_info(id)", ID, aw=True),
    F("get_wifi_config(id)", ID, aw=True),
    F("get_wifi_status(id)", ID, aw=True),
    F("set_ble_device_info(id, model, sn)", ID, STR, STR, aw=True),
    F("set_wifi_config(id, enable, security, ssid, password)", ID, BOOL,
      enum(E.WiFiSecurity, "SECURITY_OPEN"), STR, STR, aw=True),
]

# The record classes of the Bluetooth callbacks belong to no module.
RECORDS = [
    Cls("ScanResult", getters=("id", "name", "rssi", "is_in_pairing_mode", "battery_level")),
    Cls("BLEDeviceInfo", getters=("manufacturer", "model", "serial", "hardware", "firmware")),
]

MODULES = {"ze_zidev_ivo": (ze_zidev_ivo, TOP), "ble": (ble, BLE), "eeg_cap": (eeg_cap, EEG_CAP)}
for _module_name, (_, _entries) in MODULES.items():
    for _entry in _entries:
        if isinstance(_entry, Cls):
            _entry.module = _module_name
        elif isinstance(_entry, Fn):
            _entry.owner = _module_name

CLASSES = [e for _, entries in MODULES.values() for e in entries if isinstance(e, Cls)]
FUNCTIONS = [e for _, entries in MODULES.values() for e in entries if isinstance(e, Fn)]
METHODS = [m for c in CLASSES for m in c.methods]
CONSTRUCTORS = [c for c in CLASSES if c.signature]


def module_of(name):
    return MODULES[name][0]


def built(entries):
    return [e for e in entries if e.key not in NOT_BUILT]


def instance_of(cls_entry):
    cls = getattr(module_of(cls_entry.module), cls_entry.name)
    if cls_entry.enum:
        return next(v for v in vars(cls).values() if type(v) is cls)
    return cls(*(k.good for k in cls_entry.kinds))


def callable_of(entry):
    """The function, bound method or class that the entry describes."""
    if isinstance(entry, Cls):
        return getattr(module_of(entry.module), entry.name)
    if entry.method:
        owner = next(c for c in CLASSES if c.name == entry.owner)
        return getattr(instance_of(owner), entry.name)
    return getattr(module_of(entry.owner), entry.name)


def params(entry):
    """(names, kinds) of a function, method or constructor entry."""
    if isinstance(entry, Cls):
        return parse_signature(entry.signature)[1], entry.kinds
    return entry.params, entry.kinds


def case(entry, *values, id_=""):
    return pytest.param(entry, *values, marks=marks(entry.key), id=f"{entry.key}{id_}")


# ---- modules

@pytest.mark.parametrize("name", list(MODULES))
def test_all_lists_the_attributes_in_order(name):
    module, entries = MODULES[name]
    assert module.__all__ == [e.name for e in built(entries)]
    # Added in that order, and nothing else.
    assert [k for k in vars(module) if not k.startswith("_")] == module.__all__


def test_module_identity():
    assert ze_zidev_ivo.__name__ == "ze_zidev_ivo" and ze_zidev_ivo.__doc__ == ""
    assert ble.__name__ == "ble" and eeg_cap.__name__ == "eeg_cap"
    assert not hasattr(eeg_cap, "NoiseTypes") and not hasattr(eeg_cap, "DownsamplingOperations")


@pytest.mark.parametrize("name", ["ble", "eeg_cap"])
def test_submodules_cannot_be_imported_by_dotted_name(name):
    sub = getattr(ze_zidev_ivo, name)
    with pytest.raises(ModuleNotFoundError):
        __import__(f"ze_zidev_ivo.{name}")
    # A failed import leaves nothing behind that would make a later one look as if it worked.
    assert f"ze_zidev_ivo.{name}" not in sys.modules and name not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        exec(f"import ze_zidev_ivo.{name}", {})
    with pytest.raises(ModuleNotFoundError):
        exec(f"from ze_zidev_ivo.{name} import *", {})
    namespace = {}
    exec(f"from ze_zidev_ivo import {name}", namespace)
    assert namespace[name] is sub


# ---- classes

def class_cases():
    return [case(c, c) for c in CLASSES]


@pytest.mark.parametrize("entry,_", class_cases())
def test_class_object(entry, _):
    cls = callable_of(entry)
    assert type(cls) is type
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (entry.name, entry.name, "builtins")
    if entry.signature:
        assert cls.__text_signature__ == entry.signature and cls.__doc__ == ""
    else:
        assert cls.__doc__ is None and cls.__text_signature__ is None
        with pytest.raises(TypeError, match=f"^No constructor defined for {entry.name}$"):
            cls()
        with pytest.raises(TypeError, match=f"^No constructor defined for {entry.name}$"):
            cls(1)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    check_class_table(cls, entry)


def check_class_table(cls, entry):
    """Methods in table order, read-only attributes in order, members, nothing else."""
    attrs = {k: v for k, v in vars(cls).items() if not k.startswith("__")}
    methods = [k for k, v in attrs.items() if type(v).__name__ == "method_descriptor"]
    getters = [k for k, v in attrs.items() if type(v).__name__ == "getset_descriptor"]
    members = [k for k, v in attrs.items() if type(v) is cls]
    assert methods == [m.name for m in built(entry.methods)]
    assert getters == list(entry.getters)
    assert bool(members) == entry.enum
    assert sorted(attrs) == sorted(methods + getters + members)
    for name in getters:
        assert attrs[name].__doc__ is None
    assert hasattr(cls, "__aiter__") == hasattr(cls, "__anext__") == entry.aiter
    assert ("__hash__" in vars(cls) and cls.__hash__ is None) == entry.enum


@pytest.mark.parametrize("entry,_", [case(c, c) for c in CLASSES if c.signature or c.enum])
def test_instances_take_no_attributes(entry, _):
    obj = instance_of(entry)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1
    for name in entry.getters:
        value = getattr(obj, name)
        assert type(value) is float
        with pytest.raises(AttributeError):
            setattr(obj, name, value)


# ---- functions and methods

@pytest.mark.parametrize("entry,_", [case(f, f) for f in FUNCTIONS + METHODS])
def test_function_object(entry, _):
    if entry.method:
        owner = next(c for c in CLASSES if c.name == entry.owner)
        f = vars(callable_of(owner))[entry.name]
        sig = entry.signature[len(entry.name):]
        assert f.__qualname__ == f"{entry.owner}.{entry.name}"
    else:
        f = callable_of(entry)
        sig = entry.signature[len(entry.name):]
        assert f.__module__ == entry.owner
        assert f.__self__ is module_of(entry.owner)
    assert f.__name__ == entry.name
    assert f.__text_signature__ == sig
    assert f.__doc__ is None
    shown = inspect.signature(f).parameters.values()
    if entry.method:
        shown = list(shown)[1:]
    assert [p.name for p in shown] == entry.params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in shown)
    assert {p.name for p in shown if p.default is not p.empty} == entry.defaults
    assert all(p.default is None for p in shown if p.default is not p.empty)


# ---- argument rules

def good_args(entry):
    return [k.good for k in params(entry)[1]]


def bad_argument_cases():
    for entry in FUNCTIONS + METHODS + CONSTRUCTORS:
        names, kinds = params(entry)
        for i, (name, kind) in enumerate(zip(names, kinds)):
            for exc, values in ((TypeError, kind.type_errors), (OverflowError, kind.overflows)):
                for j, value in enumerate(values):
                    yield case(entry, i, value, exc, id_=f"-{name}-{exc.__name__}{j}")


@pytest.mark.parametrize("entry,i,value,exc", list(bad_argument_cases()))
def test_bad_argument_is_refused_naming_it(entry, i, value, exc):
    names, kinds = params(entry)
    f = callable_of(entry)
    args = good_args(entry)
    args[i] = value
    with pytest.raises(exc) as error:
        f(*args)
    assert type(error.value) is exc
    named = exc is TypeError or kinds[i].overflow_named
    if named:
        assert f"'{names[i]}'" in str(error.value)
    if exc is OverflowError and kinds[i].overflow_text:
        assert str(error.value).endswith(kinds[i].overflow_text)
    # By keyword, the same.
    with pytest.raises(exc, match=f"'{names[i]}'" if named else None):
        f(**dict(zip(names, args)))


def checked(kinds):
    """Indexes of the arguments that are checked (those with values refused by type)."""
    return [i for i, k in enumerate(kinds) if k.type_errors]


def first_wrong_cases():
    for entry in FUNCTIONS + METHODS + CONSTRUCTORS:
        names, kinds = params(entry)
        indexes = checked(kinds)
        if len(indexes) < 2:
            continue
        for start in indexes[:-1]:
            for pick in (0, -1):
                yield case(entry, start, pick, id_=f"-from-{names[start]}-{'first' if pick == 0 else 'last'}")


@pytest.mark.parametrize("entry,start,pick", list(first_wrong_cases()))
def test_several_wrong_arguments_name_the_first(entry, start, pick):
    """Arguments are converted in parameter order: with every checked argument from `start` on
    wrong at once, the error names the argument at `start`, by position and by keyword in any
    order."""
    names, kinds = params(entry)
    f = callable_of(entry)
    args = good_args(entry)
    for i in checked(kinds):
        if i >= start:
            args[i] = kinds[i].type_errors[pick]
    want = f"'{names[start]}'"
    with pytest.raises(TypeError) as error:
        f(*args)
    assert want in str(error.value)
    others = [f"'{n}'" for i, n in enumerate(names) if i != start]
    assert not any(o in str(error.value) for o in others), str(error.value)
    with pytest.raises(TypeError, match=want):
        f(**dict(reversed(list(zip(names, args)))))


def str_cases():
    for entry in FUNCTIONS + METHODS + CONSTRUCTORS:
        names, kinds = params(entry)
        for i, kind in enumerate(kinds):
            if kind in (STR, ID, ADDR, OPT_STR):
                mark = marks(entry.key)
                yield pytest.param(entry, i, marks=mark, id=f"{entry.key}-{names[i]}")


@pytest.mark.parametrize("entry,i", list(str_cases()))
def test_str_with_nul_is_refused_whole(entry, i):
    """A str reaches the core whole or not at all: never cut at an embedded NUL."""
    names, kinds = params(entry)
    args = good_args(entry)
    args[i] = "127.0.0.1\0" if kinds[i] is ADDR else "ab\0cd"
    # An address is refused by its own parser, which judges every character.
    with pytest.raises(ValueError, match=None if kinds[i] is ADDR else f"'{names[i]}'"):
        callable_of(entry)(*args)


@pytest.mark.parametrize("entry,_", [case(e, e) for e in FUNCTIONS + METHODS + CONSTRUCTORS])
def test_call_form(entry, _):
    """Missing, surplus, duplicated and unknown arguments are TypeErrors of the call itself."""
    names, _ = params(entry)
    f = callable_of(entry)
    args = good_args(entry)
    required = [n for n in names if not isinstance(entry, Fn) or n not in entry.defaults]
    if required:
        with pytest.raises(TypeError, match="missing"):
            f()
        with pytest.raises(TypeError, match="multiple values"):
            f(*args, **{names[0]: args[0]})
    with pytest.raises(TypeError):
        f(*args, None)
    with pytest.raises(TypeError, match="unexpected keyword"):
        f(*args, no_such_parameter=1)
    if not names:
        with pytest.raises(TypeError):
            f(1)
        with pytest.raises(TypeError):
            f(x=1)


# Good calls run in a fresh interpreter (run_child): they change process-wide state (buffer lengths,
# callback slots, the noise filter) that other tests rely on, and nothing can leave the machine from
# its network namespace even if an operation ran. Outside a running event loop an awaitable
# function must get past its arguments and stop at asyncio's RuntimeError; every other call returns.

def good_call_outcomes():
    """Run in the child: each built call positionally and with keywords in reverse order."""
    outcomes = {}
    for entry in FUNCTIONS + METHODS + CONSTRUCTORS:
        if entry.key in NOT_BUILT:
            continue
        names, _ = params(entry)
        args = good_args(entry)
        for form, call in (("positional", lambda f: f(*args)),
                           ("keywords", lambda f: f(**dict(reversed(list(zip(names, args))))))):
            try:
                call(callable_of(entry))
                outcome = "returned"
            except RuntimeError as e:
                outcome = "no running event loop" if str(e) == "no running event loop" else f"RuntimeError: {e}"
            except Exception as e:  # noqa: BLE001 - reported to the parent
                outcome = f"{type(e).__name__}: {e}"
            outcomes[f"{entry.key}/{form}"] = outcome
    print(json.dumps(outcomes))


def run_child(function):
    """Runs test_surface.<function>() in a fresh interpreter, in a network namespace of its own
    (loopback only) where the system allows one; returns the JSON that it prints last."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = f"import sys; sys.path.insert(0, {here!r}); import test_surface; test_surface.{function}()"
    command = [sys.executable, "-P", "-c", code]
    unshare = None if netns.opted_out() else netns.unshare_command()
    env = dict(os.environ, ZE_SURFACE_NETNS="1" if unshare else "")
    if unshare:
        command = [*unshare, "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + command
    # No system bus here: the Bluetooth adapter is looked for and not found.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/ze-surface-test-bus"
    result = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def good_calls():
    return run_child("good_call_outcomes")


@pytest.mark.parametrize("entry,_", [case(e, e) for e in FUNCTIONS + METHODS + CONSTRUCTORS])
def test_good_call_by_position_and_keyword(entry, _, good_calls):
    want = "no running event loop" if getattr(entry, "awaitable", False) else "returned"
    assert good_calls[f"{entry.key}/positional"] == want
    assert good_calls[f"{entry.key}/keywords"] == want


def test_eeg_signal_gain_accepts_index_objects_only():
    class Index:
        def __index__(self):
            return 263
    assert E.EegSignalGain(Index()) == E.EegSignalGain.GAIN_24
    assert E.EegSignalGain(value=-255) == E.EegSignalGain.GAIN_1
    with pytest.raises(OverflowError):
        E.EegSignalGain(2**64)


# ---- what the awaitables resolve to (also run in a child: they start operations)

def describe(value):
    if value == () and type(value) is tuple:
        return "()"
    if type(value) is int:
        return repr(value)
    if type(value) is bytes:
        return f"bytes {value!r}"
    return type(value).__name__


UUID = ID.good
Lead = (False, E.LeadOffFreq.Dc, E.LeadOffCurrent.Cur6nA)
# (key, call given a context with a connected client, its parser and a data stream, what it gives)
RESULTS = [
    ("MessageParser.start_message_stream", lambda c: c.parser.start_message_stream(), "()"),
    ("PyTcpClient.connect", lambda c: c.client.connect(c.parser), "()"),
    ("PyTcpClient.get_data_stream", lambda c: c.client.get_data_stream(), "PyTcpStream"),
    ("PyTcpStream.__anext__", lambda c: c.stream.__anext__(), "bytes b'hi'"),
    ("PyTcpClient.send_command", lambda c: c.client.send_command(4294967295, b""), "4294967295"),
] + [(f"PyTcpClient.{m.name}", lambda c, m=m: getattr(c.client, m.name)(*good_args(m)), "int")
     for m in next(e for e in TOP if e.name == "PyTcpClient").methods[3:]] + [
    ("ble.init_adapter", lambda c: ble.init_adapter(), "()"),
    ("ble.start_scan", lambda c: ble.start_scan(), "()"),
    ("ble.stop_scan", lambda c: ble.stop_scan(), "()"),
    ("ble.connect", lambda c: ble.connect(UUID), "()"),
    ("ble.disconnect", lambda c: ble.disconnect(UUID), "()"),
    ("eeg_cap.stop_scan", lambda c: eeg_cap.stop_scan(), "()"),
    ("eeg_cap.get_ble_device_info", lambda c: eeg_cap.get_ble_device_info(UUID), "int"),
    ("eeg_cap.get_wifi_config", lambda c: eeg_cap.get_wifi_config(UUID), "int"),
    ("eeg_cap.get_wifi_status", lambda c: eeg_cap.get_wifi_status(UUID), "int"),
    ("eeg_cap.set_ble_device_info", lambda c: eeg_cap.set_ble_device_info(UUID, "M1", "S2"), "int"),
    ("eeg_cap.set_wifi_config",
     lambda c: eeg_cap.set_wifi_config(UUID, True, E.WiFiSecurity.SECURITY_OPEN, "ab", ""), "int"),
]


def awaitable_results():
    """Run in the child: each awaitable of RESULTS, in order, against a loopback peer."""

    async def main():
        out = {}
        peer_writers = []

        async def serve(reader, writer):
            peer_writers.append(writer)
            writer.write(b"hi")
            await writer.drain()
            await reader.read()

        server = await asyncio.start_server(serve, "127.0.0.1", 0)
        ctx = types.SimpleNamespace(parser=ze_zidev_ivo.MessageParser("dev-1", MsgType.Zorven),
                                    client=ze_zidev_ivo.PyTcpClient("127.0.0.1", server.sockets[0].getsockname()[1]))
        ctx.stream = await ctx.client.get_data_stream()
        for key, call, _ in RESULTS:
            if key == "eeg_cap.stop_scan" and not os.environ.get("ZE_SURFACE_NETNS"):
                out[key] = "skipped: no network namespace"
                continue
            try:
                out[key] = describe(await asyncio.wait_for(call(ctx), 5))
            except BaseException as e:  # noqa: BLE001 - reported to the parent
                out[key] = f"{type(e).__name__}: {e}"
        for w in peer_writers:
            w.close()
        server.close()
        return out

    print(json.dumps(asyncio.run(main())))


@pytest.fixture(scope="module")
def results():
    return run_child("awaitable_results")


@pytest.mark.parametrize("key,want", [pytest.param(k, w, marks=marks(k), id=k) for k, _, w in RESULTS])
def test_awaitable_resolves_to(key, want, results):
    if results[key].startswith("skipped"):
        netns.require()
        pytest.fail(f"{results[key]}, although one can be made")
    if want == "int":
        assert re.fullmatch(r"\d+", results[key]), results[key]
    else:
        assert results[key] == want


# ---- callbacks: positional arguments only, plain values

async def test_msg_resp_callback_gets_one_positional_str():
    calls = []
    got = asyncio.Event()
    loop = asyncio.get_running_loop()

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        loop.call_soon_threadsafe(got.set)

    parser = ze_zidev_ivo.MessageParser("dev-1", MsgType.Zorven)
    eeg_cap.set_msg_resp_callback(record)
    assert await parser.start_message_stream() == ()
    parser.receive_data(zw.frame(zw.pb2().BleApp(msg_id=5).SerializeToString(), zw.BLE, zw.APP))
    await asyncio.wait_for(got.wait(), 10)
    assert calls == [(('{"Ble2App":{"msgId":5}}',), {})]
    assert type(calls[0][0][0]) is str


# ---- the Bluetooth record classes and callback forms, against a mocked BlueZ in a child

def ble_records():
    """Run in the child: one scan and one connection against a mocked BlueZ on a private bus; the
    callbacks' argument forms and the classes of the records they get."""
    from fixtures.bluez_bus import DEVICE_INFO, VRDL_DATA, PrivateBluez, peripheral_id

    calls = {}

    def recorder(event):
        def record(*args, **kwargs):
            calls.setdefault(event, []).append((args, kwargs))
        return record

    async def main():
        for event in ("device_discovered", "scan_result", "connection_state", "received_data",
                      "battery_level", "device_info"):
            getattr(ble, f"set_{event}_callback")(recorder(event))
        await ble.init_adapter()
        await ble.start_scan()
        path = bluez.add_device("C0:FF:EE:00:00:01", mdata={0x4B56: b"\x5a\x01"})
        dev_id = peripheral_id("C0:FF:EE:00:00:01")
        await wait_for(lambda: "scan_result" in calls and "device_discovered" in calls)
        await ble.stop_scan()
        await ble.connect(dev_id)
        await wait_for(lambda: "device_info" in calls)
        bluez.notify(bluez.char_path(path, VRDL_DATA), b"\x01\x02")
        await wait_for(lambda: "received_data" in calls)
        await ble.disconnect(dev_id)

    async def wait_for(predicate):
        for _ in range(500):
            if predicate():
                return
            await asyncio.sleep(0.01)
        raise AssertionError(f"timed out; got {sorted(calls)}")

    bluez = PrivateBluez().start()
    try:
        bluez.add_adapter()
        asyncio.run(main())
    finally:
        bluez.stop()
    out = {}
    for event, got in calls.items():
        args, kwargs = got[0]
        out[event] = {"kwargs": sorted(kwargs), "types": [type(a).__name__ for a in args]}
    result = calls["scan_result"][0][0][1]
    info = calls["device_info"][0][0][1]
    out["records"] = {}
    for entry, obj in zip(RECORDS, (result, info)):
        cls = type(obj)
        out["records"][entry.name] = check_record(entry, cls, obj)
    print(json.dumps(out))


def check_record(entry, cls, obj):
    """The record class against its table entry; returns what failed, [] when nothing did."""
    failed = []
    try:
        assert (cls.__name__, cls.__qualname__, cls.__module__, cls.__doc__) == (entry.name, entry.name, "builtins", None)
        check_class_table(cls, entry)
        try:
            cls()
            failed.append("constructed")
        except TypeError as e:
            assert str(e) == f"No constructor defined for {entry.name}", str(e)
        try:
            type("Sub", (cls,), {})
            failed.append("subclassed")
        except TypeError:
            pass
        for name in entry.getters:
            value = getattr(obj, name)
            try:
                setattr(obj, name, value)
                failed.append(f"{name} assigned")
            except AttributeError:
                pass
        assert not hasattr(obj, "__dict__")
    except AssertionError as e:
        failed.append(f"assertion: {e}")
    return failed


@pytest.fixture(scope="module")
def ble_run():
    return run_child("ble_records")


def test_ble_callbacks_get_positional_plain_values(ble_run):
    want = {
        "device_discovered": ["str", "ScanResult"],
        "scan_result": ["str", "ScanResult"],
        "connection_state": ["str", "int"],
        "received_data": ["str", "bytes"],
        "device_info": ["str", "BLEDeviceInfo"],
    }
    for event, types_ in want.items():
        assert ble_run[event] == {"kwargs": [], "types": types_}, event


@pytest.mark.parametrize("name", [r.name for r in RECORDS])
def test_ble_record_class(name, ble_run):
    assert ble_run["records"][name] == []
