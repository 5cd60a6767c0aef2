"""Filter sections, channel banks and filter classes against scipy.signal as the witness."""
import array
import collections.abc
import math

import numpy as np
import pytest
from scipy import signal

import ze_zidev_ivo
from fixtures.common import run_python
from ze_zidev_ivo import eeg_cap

NoiseTypes = ze_zidev_ivo.NoiseTypes
DownsamplingOperations = ze_zidev_ivo.DownsamplingOperations
CLASS_ARGS = {
    "LowPassFilter": (250.0, 10.0),
    "HighPassFilter": (250.0, 10.0),
    "BandPassFilter": (250.0, 30.0, 32.0),
    "BandStopFilter": (250.0, 49.0, 51.0),
}
ATTRS = {
    "LowPassFilter": ["a", "d1", "d2", "w0", "w1", "w2"],
    "HighPassFilter": ["a", "d1", "d2", "w0", "w1", "w2"],
    "BandPassFilter": ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4"],
    "BandStopFilter": ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4", "r", "s"],
}
REFERENCE = {  # (fs 250 Hz) to 12 significant digits
    (49.0, 51.0): dict(a=0.965080986345, d1=1.21449347932, d2=-2.29780334191, d3=1.17207162935,
                       d4=-0.931381682127, r=1.23645846433, s=2.38220738351),
    (59.0, 61.0): dict(a=0.965080986345, d1=0.24677826113, d2=-1.94417178469, d3=0.238158379222,
                       d4=-0.931381682127, r=0.251241422851, s=2.01578056314),
    (30.0, 32.0): dict(a=0.000609854718717, d1=2.79646574785, d2=-3.88459376463, d3=2.69878613703,
                       d4=-0.931381682127),
}


def make(name, *args):
    return getattr(eeg_cap, name)(*(args or CLASS_ARGS[name]))


def scipy_sos(name, fs, *edges):
    btype = {"LowPassFilter": "lowpass", "HighPassFilter": "highpass", "BandPassFilter": "bandpass",
             "BandStopFilter": "bandstop"}[name]
    wn = edges[0] if len(edges) == 1 else list(edges)
    return signal.butter(2, wn, btype=btype, fs=fs, output="sos")


def assert_close_rms(ours, ref, rel=1e-9):
    ours = np.asarray(ours)
    ref = np.asarray(ref)
    assert ours.shape == ref.shape
    scale = math.sqrt(float(np.mean(ref * ref))) or 1.0
    assert float(np.max(np.abs(ours - ref))) <= rel * scale


def noise(n, seed=1):
    return np.random.default_rng(seed).normal(0.0, 50.0, n)


@pytest.fixture(autouse=True)
def fresh_banks():
    # Every test starts from the banks' initial configuration (which also resets every state).
    eeg_cap.set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    yield


# ---- filter classes


@pytest.mark.parametrize("name,args", [
    ("LowPassFilter", (250.0, 10.0)), ("LowPassFilter", (1000.0, 100.0)),
    ("HighPassFilter", (250.0, 1.0)), ("HighPassFilter", (500.0, 40.0)),
    ("BandPassFilter", (250.0, 30.0, 32.0)), ("BandPassFilter", (250.0, 1.0, 40.0)),
    ("BandPassFilter", (1000.0, 8.0, 13.0)),
    ("BandStopFilter", (250.0, 49.0, 51.0)), ("BandStopFilter", (500.0, 59.0, 61.0)),
    ("BandStopFilter", (250.0, 10.0, 100.0)),
])
def test_classes_match_scipy_butterworth(name, args):
    sos = scipy_sos(name, *args)
    impulse = np.zeros(3000)
    impulse[0] = 1.0
    for x in (impulse, noise(5000, seed=len(args))):
        ours = make(name, *args).filter(x.tolist())
        assert_close_rms(ours, signal.sosfilt(sos, x))


@pytest.mark.parametrize("edges", list(REFERENCE))
def test_reference_coefficients(edges):
    cls = eeg_cap.BandPassFilter if edges == (30.0, 32.0) else eeg_cap.BandStopFilter
    f = cls(250.0, *edges)
    for attr, ref in REFERENCE[edges].items():
        assert getattr(f, attr) == pytest.approx(ref, rel=1e-11)


def test_first_outputs_and_state():
    lp = eeg_cap.LowPassFilter(250.0, 10.0)
    assert lp.filter([1.0]) == [lp.a]
    assert (lp.w0, lp.w1, lp.w2) == (1.0, 1.0, 0.0)
    hp = eeg_cap.HighPassFilter(250.0, 10.0)
    assert hp.filter([3.0]) == [hp.a * 3.0]
    bp = eeg_cap.BandPassFilter(250.0, 30.0, 32.0)
    assert bp.filter([2.0]) == [bp.a * 2.0]
    assert bp.w0 == bp.w1 == 2.0


@pytest.mark.parametrize("name", list(CLASS_ARGS))
def test_split_calls_equal_one_call_and_objects_are_independent(name):
    x = noise(1000).tolist()
    whole = make(name).filter(x)
    a, b, other = make(name), make(name), make(name)
    parts = a.filter(x[:1]) + a.filter(x[1:2])
    other.filter([1e6] * 10)
    parts += a.filter(x[2:700]) + a.filter([]) + a.filter(x[700:])
    assert parts == whole
    assert b.filter(x) == whole


@pytest.mark.parametrize("name", list(CLASS_ARGS))
def test_input_kinds(name):
    x = noise(64)
    ref = make(name).filter(x.tolist())
    for data in (tuple(x.tolist()), x, array.array("d", x), x[::-1][::-1].copy(), memoryview(array.array("d", x))):
        assert make(name).filter(data) == ref
    assert make(name).filter([1, 2.5, np.float64(3.0), True]) == make(name).filter([1.0, 2.5, 3.0, 1.0])
    # Strided views, foreign byte order and other element types convert element by element.
    doubled = np.repeat(x, 2)
    assert make(name).filter(doubled[::2]) == ref
    assert make(name).filter(x.astype(">f8")) == ref
    assert make(name).filter(np.arange(5)) == make(name).filter([0.0, 1.0, 2.0, 3.0, 4.0])
    assert make(name).filter(x.astype(np.float32)) == make(name).filter(x.astype(np.float32).tolist())
    with pytest.raises(TypeError, match="iter"):
        make(name).filter(np.ones((3, 2)))


@pytest.mark.parametrize("bad", ["abc", {1.0, 2.0}, (x for x in [1.0]), iter([1.0]), 5, None, [1.0, "x"],
                                 [1.0, None]])
def test_filter_refuses_non_sequences_and_keeps_state(bad):
    f = eeg_cap.BandStopFilter(250.0, 49.0, 51.0)
    f.filter([1.0, 2.0, 3.0])
    before = [getattr(f, n) for n in ATTRS["BandStopFilter"]]
    with pytest.raises(TypeError, match="iter"):
        f.filter(bad)
    assert [getattr(f, n) for n in ATTRS["BandStopFilter"]] == before


SEQUENCE_CALLS = [
    (lambda x: eeg_cap.LowPassFilter(250.0, 30.0).filter(x), "iter"),
    (lambda x: eeg_cap.BandStopFilter(250.0, 49.0, 51.0).filter(x), "iter"),
    (lambda x: eeg_cap.remove_env_noise(x, 0), "data"),
    (lambda x: eeg_cap.apply_impendance_filter(x, 0), "data"),
    (lambda x: eeg_cap.calculate_fft_data(x, 250.0), "data"),
    (lambda x: eeg_cap.apply_downsampling(x, 2, DownsamplingOperations.Mean), "data"),
]


class NotIterable(collections.abc.Sequence):
    def __len__(self):
        return 1

    def __getitem__(self, i):
        return 1.0

    def __iter__(self):
        raise TypeError("no iteration here")


@pytest.mark.parametrize("call,name", SEQUENCE_CALLS)
@pytest.mark.parametrize("bad", [np.array(1.0), np.array(3), NotIterable()], ids=["0d-float", "0d-int", "no-iter"])
def test_sequence_that_cannot_be_iterated_is_refused_by_name(call, name, bad):
    with pytest.raises(TypeError) as raised:
        call(bad)
    kind = type(bad).__name__
    assert str(raised.value) == f"argument '{name}': '{kind}' object cannot be converted to 'Sequence'"


def test_empty_filter_keeps_state():
    f = eeg_cap.BandPassFilter(250.0, 30.0, 32.0)
    f.filter([5.0, -1.0])
    before = [getattr(f, n) for n in ATTRS["BandPassFilter"]]
    assert f.filter([]) == []
    assert [getattr(f, n) for n in ATTRS["BandPassFilter"]] == before


def test_constructors_arguments_and_band_order():
    assert eeg_cap.BandPassFilter(fu=32.0, fs=250.0, fl=30.0).a == eeg_cap.BandPassFilter(250.0, 30.0, 32.0).a
    assert eeg_cap.LowPassFilter(fs=250, fl=10).a == eeg_cap.LowPassFilter(250.0, 10.0).a
    assert eeg_cap.HighPassFilter(250.0, fu=10.0).d1 == eeg_cap.HighPassFilter(250.0, 10.0).d1
    msg = "ERROR: Lower half-power frequency is smaller than higher half-power frequency"
    for cls in (eeg_cap.BandPassFilter, eeg_cap.BandStopFilter):
        for fl, fu in ((32.0, 30.0), (30.0, 30.0)):
            with pytest.raises(Exception, match=msg):
                cls(250.0, fl, fu)
        cls(250.0, float("nan"), 30.0)  # a NaN edge passes the band test
    with pytest.raises(TypeError, match="fs"):
        eeg_cap.LowPassFilter("250", 10.0)
    with pytest.raises(TypeError, match="fu"):
        eeg_cap.BandStopFilter(250.0, 1.0, "x")
    with pytest.raises(TypeError):
        eeg_cap.BandStopFilter(250.0, 1.0)
    with pytest.raises(TypeError):
        eeg_cap.LowPassFilter(250.0, 1.0, fs=3.0)
    lp = eeg_cap.LowPassFilter(0.0, 10.0)
    assert math.isnan(lp.a) and math.isnan(lp.d1)


@pytest.mark.parametrize("name", list(CLASS_ARGS))
def test_class_objects(name):
    cls = getattr(eeg_cap, name)
    sig = "(fs, fl)" if name == "LowPassFilter" else "(fs, fu)" if name == "HighPassFilter" else "(fs, fl, fu)"
    assert cls.__text_signature__ == sig
    assert cls.__module__ == "builtins" and cls.__name__ == name
    assert cls.filter.__text_signature__ == "($self, iter)"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    f = make(name)
    assert [type(getattr(f, n)) for n in ATTRS[name]] == [float] * len(ATTRS[name])
    for attr in ("a", "w0", "new_attribute"):
        with pytest.raises(AttributeError):
            setattr(f, attr, 1.0)
    assert make(name).filter(iter=[1.0]) == make(name).filter([1.0])


def test_band_stop_matches_bank_section():
    f = eeg_cap.BandStopFilter(250.0, 49.0, 51.0)
    x = noise(300).tolist()
    eeg_cap.set_env_noise_filter_cfg(NoiseTypes.FIFTY, 250.0)
    assert eeg_cap.remove_env_noise(x, 0) == f.filter(x)


class Reentrant:
    """A number whose conversion calls back into the filter being converted for."""
    target = None
    seen = None

    def __init__(self, value):
        self.value = value

    def __float__(self):
        try:
            Reentrant.target.filter([1.0])
        except Exception as e:  # noqa: BLE001 - the borrow error is what we look for
            Reentrant.seen = e
        return 1.0


def test_reentrant_use_fails_with_borrow_error():
    f = eeg_cap.LowPassFilter(250.0, 10.0)
    Reentrant.target = f
    Reentrant.seen = None
    twin = eeg_cap.LowPassFilter(250.0, 10.0)
    assert f.filter([1.0, Reentrant(2.0)]) == twin.filter([1.0, 1.0])
    assert isinstance(Reentrant.seen, RuntimeError) and "borrowed" in str(Reentrant.seen)
    assert (f.w0, f.w1, f.w2) == (twin.w0, twin.w1, twin.w2)


# ---- channel banks


def sos_chain(x, *designs):
    for design in designs:
        x = signal.sosfilt(scipy_sos("BandStopFilter" if design[2] else "BandPassFilter", 250.0, *design[:2]), x)
    return x


STOP50 = (49.0, 51.0, True)
STOP60 = (59.0, 61.0, True)
PASS_IMP = (30.0, 32.0, False)


def test_remove_env_noise_default_runs_both_band_stops():
    x = noise(2000)
    assert_close_rms(eeg_cap.remove_env_noise(x.tolist(), 3), sos_chain(x, STOP50, STOP60))
    f50 = eeg_cap.BandStopFilter(250.0, 49.0, 51.0)
    f60 = eeg_cap.BandStopFilter(250.0, 59.0, 61.0)
    y = noise(100, 2).tolist()
    assert eeg_cap.remove_env_noise(y, 4) == f60.filter(f50.filter(y))


@pytest.mark.parametrize("noise_type,chain", [
    ("FIFTY", [STOP50]), ("SIXTY", [STOP60]), ("FIFTY_AND_SIXTY", [STOP50, STOP60])])
def test_noise_type_and_rate(noise_type, chain):
    eeg_cap.set_env_noise_filter_cfg(getattr(NoiseTypes, noise_type), 250.0)
    x = noise(1500)
    assert_close_rms(eeg_cap.remove_env_noise(x, 31), sos_chain(x, *chain))
    eeg_cap.set_env_noise_filter_cfg(getattr(NoiseTypes, noise_type), 1000.0)
    ref = x
    for f1, f2, _ in chain:
        ref = signal.sosfilt(scipy_sos("BandStopFilter", 1000.0, f1, f2), ref)
    assert_close_rms(eeg_cap.remove_env_noise(x, 31), ref)


def test_impedance_filter_matches_scipy_and_continues():
    x = noise(3000)
    ref = sos_chain(x, PASS_IMP)
    parts = eeg_cap.apply_impendance_filter(x[:2].tolist(), 9)
    eeg_cap.apply_impendance_filter([100.0], 10)  # another channel in between
    parts += eeg_cap.apply_impendance_filter(x[2:], 9)
    assert_close_rms(parts, ref)
    assert parts == eeg_cap.apply_impendance_filter(x, 11)
    bp = eeg_cap.BandPassFilter(250.0, 30.0, 32.0)
    assert eeg_cap.apply_impendance_filter([7.0], 12) == [bp.a * 7.0]


def test_channel_edges():
    x = [1.0, 2.0, 3.0]
    for fn in (eeg_cap.remove_env_noise, eeg_cap.apply_impendance_filter):
        ref = fn(x, 31)
        eeg_cap.set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
        with pytest.raises(IndexError):
            fn([5.0], 32)
        with pytest.raises(IndexError):
            fn([5.0], 2**40)
        with pytest.raises(OverflowError):
            fn([5.0], -1)
        with pytest.raises(OverflowError):
            fn([5.0], 2**70)
        with pytest.raises(TypeError, match="channel"):
            fn([5.0], 1.0)
        with pytest.raises(TypeError, match="data"):
            fn("123", 0)
        with pytest.raises(TypeError, match="data"):
            fn([1.0, object()], 0)
        assert fn(x, 31) == ref  # the failed calls changed nothing
        assert fn([], 31) == []
        eeg_cap.set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
        assert fn(x, 31) == ref
        eeg_cap.set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    assert eeg_cap.remove_env_noise(data=[1.0], channel=0) == eeg_cap.remove_env_noise([1.0], 1)


def test_set_env_noise_filter_cfg_arguments():
    with pytest.raises(TypeError, match="noise_type"):
        eeg_cap.set_env_noise_filter_cfg(0, 250.0)
    with pytest.raises(TypeError, match="noise_type"):
        eeg_cap.set_env_noise_filter_cfg(ze_zidev_ivo.DownsamplingOperations.Mean, 250.0)
    with pytest.raises(TypeError, match="fs"):
        eeg_cap.set_env_noise_filter_cfg(NoiseTypes.FIFTY, "250")
    assert eeg_cap.set_env_noise_filter_cfg(noise_type=NoiseTypes.SIXTY, fs=250) is None
    assert eeg_cap.set_env_noise_filter_cfg.__text_signature__ == "(noise_type, fs)"
    assert eeg_cap.set_env_noise_filter_cfg.__doc__ is None


def test_zero_rate_gives_nan_until_reconfigured():
    eeg_cap.set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 0.0)
    assert all(math.isnan(v) for v in eeg_cap.remove_env_noise([1.0, 2.0, 3.0], 0)[1:])
    assert all(math.isnan(v) for v in eeg_cap.apply_impendance_filter([1.0, 2.0], 0))
    eeg_cap.set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    assert not any(math.isnan(v) for v in eeg_cap.remove_env_noise([1.0, 2.0, 3.0], 0))


def test_first_call_after_import_runs_both_band_stops_at_250_hz():
    # The banks are process-wide: only a fresh interpreter shows their initial configuration.
    code = (
        "from ze_zidev_ivo import eeg_cap\n"
        "x = [float((i * 37) % 11 - 5) for i in range(500)]\n"
        "a = eeg_cap.BandStopFilter(250.0, 49.0, 51.0)\n"
        "b = eeg_cap.BandStopFilter(250.0, 59.0, 61.0)\n"
        "assert eeg_cap.remove_env_noise(x, 7) == b.filter(a.filter(x))\n"
        "c = eeg_cap.BandPassFilter(250.0, 30.0, 32.0)\n"
        "assert eeg_cap.apply_impendance_filter(x, 7) == c.filter(x)\n"
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
