"""calculate_fft_data against numpy.fft and apply_downsampling against numpy reductions."""
import array
import math

import numpy as np
import pytest

import ze_zidev_ivo
from ze_zidev_ivo import eeg_cap

Ops = ze_zidev_ivo.DownsamplingOperations


def numpy_spectrum(x, fs):
    n = len(x)
    if n == 0:
        return [], []
    step = 1.0 / ((1.0 / fs) * n)
    k = np.arange(n, dtype=np.float64)
    freqs = np.where(np.arange(n) < n // 2, k * step, (k - n) * step)
    mags = np.abs(np.fft.fft(x)) / (fs * 0.5)
    keep = (freqs > 0) & (freqs < 80.0)
    return freqs[keep].tolist(), mags[keep]


def check_spectrum(x, fs):
    freqs, mags = eeg_cap.calculate_fft_data(x, fs)
    ref_f, ref_m = numpy_spectrum(np.asarray(x, dtype=np.float64), fs)
    assert freqs == ref_f
    assert len(mags) == len(ref_m)
    if len(mags):
        scale = math.sqrt(float(np.mean(np.asarray(x) ** 2)) * len(x)) / abs(fs * 0.5) or 1.0
        assert float(np.max(np.abs(np.asarray(mags) - ref_m))) <= 1e-11 * scale


@pytest.mark.parametrize("n", range(0, 65))
@pytest.mark.parametrize("fs", [250.0, 20.0])
def test_small_lengths_match_numpy(n, fs):
    check_spectrum(np.random.default_rng(n).normal(0, 10, n), fs)


@pytest.mark.parametrize("n", [250, 1000, 1024, 4096, 4099, 10007, 2 * 10007, 65521, 65536, 98304, 100000])
def test_large_lengths_match_numpy(n):
    check_spectrum(np.random.default_rng(n).normal(0, 10, n), 250.0)


@pytest.mark.parametrize("fs", [-250.0, 1e-3, 1e6, 0.0, math.inf, math.nan])
def test_odd_rates(fs):
    x = np.random.default_rng(3).normal(0, 1, 500)
    if fs == 0.0 or math.isnan(fs) or math.isinf(fs):
        assert eeg_cap.calculate_fft_data(x, fs) == ([], [])
    else:
        check_spectrum(x, fs)


def test_bin_edges():
    freqs, mags = eeg_cap.calculate_fft_data([0.5] * 250, 250.0)
    assert freqs == [float(k) for k in range(1, 80)]
    assert max(abs(m) for m in mags) < 1e-12
    assert eeg_cap.calculate_fft_data([1.0, 2.0, 3.0, 4.0], 1000.0) == ([], [])
    assert eeg_cap.calculate_fft_data([1.0] * 5, 10.0)[0] == [2.0]
    assert eeg_cap.calculate_fft_data([1.0] * 6, 12.0)[0] == [2.0, 4.0]
    assert eeg_cap.calculate_fft_data([], 250.0) == ([], [])
    n, fs, a = 500, 250.0, 3.0
    sine = [a * math.sin(2 * math.pi * 20.0 * j / fs) for j in range(n)]
    freqs, mags = eeg_cap.calculate_fft_data(data=sine, fs=fs)
    assert mags[freqs.index(20.0)] == pytest.approx(a * n / fs, rel=1e-12)
    assert isinstance(eeg_cap.calculate_fft_data(sine, fs), tuple)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("n", [100, 64, 101])
def test_non_finite_samples_give_nan(bad, n):
    x = [1.0] * n
    x[n // 3] = bad
    freqs, mags = eeg_cap.calculate_fft_data(x, 100.0)
    assert freqs == eeg_cap.calculate_fft_data([1.0] * n, 100.0)[0]
    assert freqs and all(math.isnan(m) for m in mags)


def test_later_argument_conversion_cannot_change_samples():
    # The samples are taken when `data` is converted; a later argument's conversion runs too late.
    x = np.array([1.0, 2.0, 3.0, 4.0])

    class Window:
        def __index__(self):
            x[:] = 100.0
            return 2

    assert eeg_cap.apply_downsampling(x, Window(), Ops.Sum) == [3.0, 7.0]
    y = np.ones(100)

    class Rate:
        def __float__(self):
            y[:] = math.nan
            return 50.0

    assert not any(math.isnan(m) for m in eeg_cap.calculate_fft_data(y, Rate())[1])
    z = np.array([1.0, 2.0])

    class Channel:
        def __index__(self):
            z[:] = 0.0
            return 5

    assert eeg_cap.apply_impendance_filter(z, Channel()) == eeg_cap.apply_impendance_filter([1.0, 2.0], 6)


def test_fft_arguments():
    with pytest.raises(TypeError, match="data"):
        eeg_cap.calculate_fft_data("1234", 250.0)
    with pytest.raises(TypeError, match="data"):
        eeg_cap.calculate_fft_data({1.0}, 250.0)
    with pytest.raises(TypeError, match="fs"):
        eeg_cap.calculate_fft_data([1.0], None)
    x = np.random.default_rng(1).normal(0, 1, 128)
    ref = eeg_cap.calculate_fft_data(x.tolist(), 64.0)
    assert eeg_cap.calculate_fft_data(tuple(x.tolist()), 64) == ref
    assert eeg_cap.calculate_fft_data(array.array("d", x), 64.0) == ref
    assert eeg_cap.calculate_fft_data(x, 64.0) == ref


# ---- downsampling

REDUCE = {
    "Mean": lambda w: np.mean(w, axis=1),
    "Median": lambda w: np.median(w, axis=1),
    "Max": lambda w: np.max(w, axis=1),
    "Min": lambda w: np.min(w, axis=1),
    "Sum": lambda w: np.sum(w, axis=1),
    "First": lambda w: w[:, 0],
    "Last": lambda w: w[:, -1],
    "Extremes": lambda w: np.stack([np.min(w, axis=1), np.max(w, axis=1)], axis=1).ravel(),
}


@pytest.mark.parametrize("op", list(REDUCE))
@pytest.mark.parametrize("ws", [1, 2, 3, 7, 10, 64])
def test_downsampling_matches_numpy(op, ws):
    x = np.random.default_rng(ws).normal(0, 10, 1003)
    ours = eeg_cap.apply_downsampling(x, ws, getattr(Ops, op))
    whole = len(x) // ws
    ref = REDUCE[op](x[: whole * ws].reshape(whole, ws))
    if op in ("Mean", "Sum"):
        # numpy sums pairwise; ours in element order.
        np.testing.assert_allclose(ours, ref, rtol=1e-12, atol=1e-12)
    else:
        assert ours == ref.tolist()
    # Sums in element order, exactly.
    if op == "Sum":
        assert ours == [math.fsum([0.0]) + sum(x[k * ws:(k + 1) * ws].tolist(), -0.0) for k in range(whole)]
    if op == "Mean":
        assert ours == [sum(x[k * ws:(k + 1) * ws].tolist(), 0.0) / ws for k in range(whole)]


@pytest.mark.parametrize("data,ws,op,out", [
    ([1, 2, 3, 4, 5], 2, "Mean", [1.5, 3.5]),
    ([1, 2, 3, 4, 5], 2, "Extremes", [1.0, 2.0, 3.0, 4.0]),
    ([1, 2, 3, 4, 5], 2, "Last", [2.0, 4.0]),
    ([1, 2, 3, 4, 5], 6, "Mean", []),
    ([3, 1, 2, 4], 4, "Median", [2.5]),
    ([5, 1, 3], 3, "Median", [3.0]),
    ([], 3, "Sum", []),
])
def test_downsampling_cases(data, ws, op, out):
    assert eeg_cap.apply_downsampling(data, ws, getattr(Ops, op)) == out


@pytest.mark.parametrize("ws", [4, 10**8, 2**32, 2**63, 2**64 - 1])
@pytest.mark.parametrize("op", REDUCE)
def test_data_shorter_than_a_window_gives_nothing(op, ws):
    # No working window is sized for a window the data never fills.
    assert eeg_cap.apply_downsampling([1.0, 2.0, 3.0], ws, getattr(Ops, op)) == []


def test_signed_zero_ties():
    z = [0.0, -0.0]
    assert math.copysign(1, eeg_cap.apply_downsampling(z, 2, Ops.Max)[0]) == -1
    assert math.copysign(1, eeg_cap.apply_downsampling(z, 2, Ops.Min)[0]) == 1
    lo, hi = eeg_cap.apply_downsampling(z, 2, Ops.Extremes)
    assert (math.copysign(1, lo), math.copysign(1, hi)) == (1, -1)
    negs = [-0.0] * 4
    assert math.copysign(1, eeg_cap.apply_downsampling(negs, 4, Ops.Sum)[0]) == -1
    assert math.copysign(1, eeg_cap.apply_downsampling(negs, 4, Ops.Mean)[0]) == 1


def test_nan_rules():
    nan = math.nan
    for op in ("Max", "Min", "Extremes"):
        with pytest.raises(ValueError):
            eeg_cap.apply_downsampling([1.0, nan], 2, getattr(Ops, op))
        with pytest.raises(ValueError):
            eeg_cap.apply_downsampling([1.0, 2.0, nan, nan], 2, getattr(Ops, op))
    for op in REDUCE:
        out = eeg_cap.apply_downsampling([nan], 1, getattr(Ops, op))
        assert len(out) == (2 if op == "Extremes" else 1) and all(math.isnan(v) for v in out)
    assert math.isnan(eeg_cap.apply_downsampling([1.0, nan], 2, Ops.Mean)[0])
    assert math.isnan(eeg_cap.apply_downsampling([1.0, nan], 2, Ops.Sum)[0])
    assert eeg_cap.apply_downsampling([2.0, nan], 2, Ops.First) == [2.0]
    assert len(eeg_cap.apply_downsampling([1.0, nan, 3.0], 3, Ops.Median)) == 1
    # NaN in the dropped tail is never looked at.
    assert eeg_cap.apply_downsampling([1.0, 2.0, nan], 2, Ops.Max) == [2.0]


def test_downsampling_arguments():
    with pytest.raises(ZeroDivisionError):
        eeg_cap.apply_downsampling([], 0, Ops.Mean)
    with pytest.raises(ZeroDivisionError):
        eeg_cap.apply_downsampling([1.0, 2.0], 0, Ops.First)
    with pytest.raises(OverflowError):
        eeg_cap.apply_downsampling([1.0], -1, Ops.Mean)
    with pytest.raises(TypeError, match="window_size"):
        eeg_cap.apply_downsampling([1.0], 1.0, Ops.Mean)
    with pytest.raises(TypeError, match="operation"):
        eeg_cap.apply_downsampling([1.0], 1, 0)
    with pytest.raises(TypeError, match="operation"):
        eeg_cap.apply_downsampling([1.0], 1, ze_zidev_ivo.NoiseTypes.FIFTY)
    with pytest.raises(TypeError, match="data"):
        eeg_cap.apply_downsampling("12", 1, Ops.Mean)
    # Conversion comes first: a bad data argument wins over window 0.
    with pytest.raises(TypeError, match="data"):
        eeg_cap.apply_downsampling([object()], 0, Ops.Mean)
    assert eeg_cap.apply_downsampling(operation=Ops.Max, window_size=2, data=(1, 5, 3)) == [5.0]
    assert eeg_cap.apply_downsampling(array.array("d", [1, 2, 3, 4]), 2, Ops.Sum) == [3.0, 7.0]


def test_signatures_and_all():
    expected = {
        "calculate_fft_data": "(data, fs)",
        "apply_impendance_filter": "(data, channel)",
        "apply_downsampling": "(data, window_size, operation)",
        "set_env_noise_filter_cfg": "(noise_type, fs)",
        "remove_env_noise": "(data, channel)",
    }
    for name, sig in expected.items():
        fn = getattr(eeg_cap, name)
        assert fn.__text_signature__ == sig
        assert fn.__doc__ is None
        assert fn.__module__ == "eeg_cap"
    names = eeg_cap.__all__
    classes = ["LowPassFilter", "HighPassFilter", "BandPassFilter", "BandStopFilter"]
    assert names[8:12] == classes
    order = [n for n in names if n in expected]
    assert order == list(expected)
