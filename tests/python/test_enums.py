"""The thirteen enumeration classes and the rules for every class object of the module."""
import inspect

import pytest

import ze_zidev_ivo
from ze_zidev_ivo import ble, eeg_cap

# (module, class name, members in declaration order)
ENUMS = [
    (ze_zidev_ivo, "MsgType", [
        ("Vardel", 0), ("Pellix", 1), ("Tarnel", 3), ("TarnelV1_5", 4), ("Quesh", 5), ("QueshV2", 6),
        ("Dovrin", 2), ("Sefa", 7), ("KOS", 8), ("Wintal", 9), ("Hemra", 10), ("Zorven", 11),
        ("Yat", 12), ("Nubo", 13), ("Gavrel", 15), ("Iskel", 16)]),
    (ze_zidev_ivo, "NoiseTypes", [("FIFTY", 0), ("SIXTY", 1), ("FIFTY_AND_SIXTY", 2)]),
    (ze_zidev_ivo, "DownsamplingOperations", [
        ("Mean", 0), ("Median", 1), ("Max", 2), ("Min", 3), ("Sum", 4), ("First", 5), ("Last", 6),
        ("Extremes", 7)]),
    (ble, "CentralAdapterState", [("Unknown", 0), ("PoweredOn", 1), ("PoweredOff", 2)]),
    (ble, "ConnectionState", [("Connecting", 0), ("Connected", 1), ("Disconnecting", 2), ("Disconnected", 3)]),
    (eeg_cap, "EegSampleRate", [
        ("SR_None", 0), ("SR_250Hz", 1), ("SR_500Hz", 2), ("SR_1000Hz", 3), ("SR_2000Hz", 4)]),
    (eeg_cap, "EegSignalGain", [
        ("GAIN_NONE", 0), ("GAIN_1", 1), ("GAIN_2", 2), ("GAIN_4", 3), ("GAIN_6", 4), ("GAIN_8", 5),
        ("GAIN_12", 6), ("GAIN_24", 7)]),
    (eeg_cap, "EegSignalSource", [
        ("SIGNAL_NONE", 0), ("NORMAL", 1), ("SHORTED", 2), ("MVDD", 3), ("TEST_SIGNAL", 4)]),
    (eeg_cap, "ImuSampleRate", [("SR_NONE", 0), ("SR_50Hz", 1), ("SR_100Hz", 2)]),
    (eeg_cap, "WiFiSecurity", [("SECURITY_NONE", 0), ("SECURITY_OPEN", 1), ("SECURITY_WPA2_MIXED_PSK", 2)]),
    (eeg_cap, "LeadOffChip", [("None", 0), ("Chip1", 1), ("Chip2", 2), ("Chip3", 3), ("Chip4", 4)]),
    (eeg_cap, "LeadOffFreq", [("None", 0), ("Dc", 1), ("Ac7p8hz", 2), ("Ac31p2hz", 3), ("AcFdr4", 4)]),
    (eeg_cap, "LeadOffCurrent", [("None", 0), ("Cur6nA", 1), ("Cur24nA", 2), ("Cur6uA", 3), ("Cur24uA", 4)]),
]
CLASSES = [getattr(module, name) for module, name, _ in ENUMS]
MEMBERS = [(getattr(module, name), member, code) for module, name, members in ENUMS for member, code in members]
ids = [f"{cls.__name__}.{member}" for cls, member, _ in MEMBERS]


def test_members_in_declaration_order():
    for module, name, members in ENUMS:
        cls = getattr(module, name)
        # Class attributes that hold instances of the class, in the order the class dict has them.
        found = [(k, int(v)) for k, v in vars(cls).items() if type(v) is cls]
        assert found == members, name


@pytest.mark.parametrize("cls,member,code", MEMBERS, ids=ids)
def test_member_int_repr_str_identity(cls, member, code):
    value = getattr(cls, member)
    assert type(value) is cls
    assert getattr(cls, member) is value
    assert int(value) == code and type(int(value)) is int
    assert repr(value) == str(value) == f"{cls.__name__}.{member}"
    assert value == code and not value != code
    assert value == value


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_instances_have_only_the_code(cls):
    value = next(v for v in vars(cls).values() if type(v) is cls)
    for attribute in ["name", "value", "__dict__"]:
        assert not hasattr(value, attribute)
    with pytest.raises(AttributeError):
        value.extra = 1
    with pytest.raises(TypeError):
        hash(value)
    with pytest.raises(TypeError):
        {value}
    with pytest.raises(TypeError):
        iter(cls)
    with pytest.raises(TypeError):
        [0, 1, 2][value]


S = eeg_cap.EegSampleRate


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __index__(self):
        raise ValueError("never seen")


@pytest.mark.parametrize("other,equal", [
    (S.SR_250Hz, True), (1, True), (True, True), (Index(1), True),
    (S.SR_500Hz, False), (2, False), (257, False), (-255, False), (1.0, False), ("SR_250Hz", False),
    (eeg_cap.ImuSampleRate.SR_50Hz, False), (ze_zidev_ivo.MsgType.Pellix, False), (None, False),
    (BadIndex(), False), (2**100, False),
], ids=repr)
def test_equality(other, equal):
    assert (S.SR_250Hz == other) is equal
    assert (S.SR_250Hz != other) is (not equal)
    assert (other == S.SR_250Hz) is equal


def test_out_of_range_ints_are_never_equal():
    assert (S.SR_None == 256) is False and (S.SR_None != 256) is True
    assert (S.SR_None == 0) is True


@pytest.mark.parametrize("other", [eeg_cap.EegSignalGain.GAIN_2, 1, 1.5, "x"], ids=repr)
def test_ordering_raises(other):
    value = eeg_cap.EegSignalGain.GAIN_1
    for compare in [lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= b]:
        with pytest.raises(TypeError):
            compare(value, other)


G = eeg_cap.EegSignalGain


@pytest.mark.parametrize("value,code", [
    (0, 0), (7, 7), (3, 3), (8, 0), (-1, 0), (263, 7), (-255, 1), (255, 0), (256, 0),
    (True, 1), (Index(5), 5), (2**31 - 1, 0), (-(2**31), 0), (-(2**31) + 7, 7),
], ids=repr)
def test_signal_gain_constructor(value, code):
    made = G(value)
    assert type(made) is G and int(made) == code
    member = next(v for v in vars(G).values() if type(v) is G and int(v) == code)
    assert made == member and made is not member
    assert G(value=value) == member


@pytest.mark.parametrize("value", [2**31, -(2**31) - 1, 2**40], ids=repr)
def test_signal_gain_outside_32_bits(value):
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        G(value)


def test_signal_gain_outside_64_bits():
    with pytest.raises(OverflowError):
        G(2**64)


@pytest.mark.parametrize("value", [1.5, "1", None, b"\x01", [1], G.GAIN_1], ids=repr)
def test_signal_gain_refuses_non_integers_naming_value(value):
    with pytest.raises(TypeError, match="value"):
        G(value)


@pytest.mark.parametrize("call", [
    lambda: G(), lambda: G(1, 2), lambda: G(1, value=1), lambda: G(gain=1), lambda: G(1, x=2),
], ids=["missing", "surplus", "duplicate", "unknown keyword", "extra keyword"])
def test_signal_gain_argument_list_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("cls", [c for c in CLASSES if c is not G], ids=lambda c: c.__name__)
def test_classes_without_constructor(cls):
    for args in [(), (1,), (11,)]:
        with pytest.raises(TypeError) as info:
            cls(*args)
        assert str(info.value) == f"No constructor defined for {cls.__name__}"
    assert cls.__doc__ is None
    assert cls.__text_signature__ is None


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_object_rules(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_signal_gain_class_doc_and_signature():
    assert G.__text_signature__ == "(value)"
    assert G.__doc__ == ""
    assert str(inspect.signature(G)) == "(value)"


def test_none_members_through_getattr():
    for cls in [eeg_cap.LeadOffChip, eeg_cap.LeadOffFreq, eeg_cap.LeadOffCurrent]:
        assert repr(getattr(cls, "None")) == f"{cls.__name__}.None"
        assert int(getattr(cls, "None")) == 0
