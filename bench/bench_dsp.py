"""Signal-processing speed against scipy/numpy and a plain C loop, measured side by side.

Run: .venv/bin/python -P bench/bench_dsp.py
Every round checks its result outside the timer against the reference, within the tolerance of
the tests (filters: max error 1e-9 of the reference's RMS; spectra: the same bins, magnitudes within
1e-11 of the signal's scale; downsampling: Mean to 1e-12, Median and Max exact). Prints min,
median and max of each side and the ratio of medians ours / reference (lower is better).
The C floor is the band-stop step compiled here with the same expression order (needs g++).
"""
import ctypes
import math
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from fixtures import timing  # noqa: E402
from fixtures.timing import ratio, spread_ms  # noqa: E402

import ze_zidev_ivo  # noqa: E402
from ze_zidev_ivo import eeg_cap  # noqa: E402

NoiseTypes = ze_zidev_ivo.NoiseTypes
ROUNDS = 7


def rounds(work, check, repeat, setup=None):
    # One checked round first: the allocator's arenas for lists of 1e6 floats grow once.
    return timing.rounds(work, check, repeat, setup, warmup=1)


C_STEP = r"""
typedef struct { double a, d1, d2, d3, d4, w0, w1, w2, w3, w4, r, s; } BandStop;
void band_stop_run(BandStop* f, double* x, long n) {
    BandStop s = *f;
    for (long i = 0; i < n; ++i) {
        double v = x[i] + (((s.d1 * s.w1 + s.d2 * s.w2) + s.d3 * s.w3) + s.d4 * s.w4);
        double y = s.a * (s.w4 + (((v - s.r * s.w1) + s.s * s.w2) - s.r * s.w3));
        s.w4 = s.w3; s.w3 = s.w2; s.w2 = s.w1; s.w1 = v; s.w0 = v;
        x[i] = y;
    }
    *f = s;
}
"""


# ---- checks, with the tolerances of tests/python/test_dsp.py and test_spectrum.py

def close_rms(ref, rel=1e-9):
    ref = np.asarray(ref)
    bound = rel * (math.sqrt(float(np.mean(ref * ref))) or 1.0)

    def check(ours):
        ours = np.asarray(ours)
        assert ours.shape == ref.shape, f"shape {ours.shape}, expected {ref.shape}"
        err = float(np.max(np.abs(ours - ref))) if ours.size else 0.0
        assert err <= bound, f"max error {err:g} beyond {bound:g}"
    return check


def each_close_rms(refs):
    checks = [close_rms(r) for r in refs]

    def check(outs):
        assert len(outs) == len(checks)
        for c, out in zip(checks, outs):
            c(out)
    return check


def same_spectrum(x, fs, ref):
    ref_f, ref_m = ref
    scale = math.sqrt(float(np.mean(x ** 2)) * len(x)) / abs(fs * 0.5) or 1.0

    def check(result):
        freqs, mags = result
        assert freqs == ref_f, "frequency bins differ"
        assert len(mags) == len(ref_m)
        if len(mags):
            err = float(np.max(np.abs(np.asarray(mags) - ref_m)))
            assert err <= 1e-11 * scale, f"magnitude error {err:g} beyond {1e-11 * scale:g}"
    return check


def row(label, ours, ref, ref_label):
    print(f"  {label:<44} {spread_ms(ours)}")
    print(f"    {ref_label:<42} {spread_ms(ref)}   ratio {ratio(ours, ref):5.2f}")


def c_floor():
    tmp = tempfile.mkdtemp(prefix="ze_bench_")
    src = os.path.join(tmp, "step.c")
    lib = os.path.join(tmp, "step.so")
    with open(src, "w") as f:
        f.write(C_STEP)
    try:
        subprocess.run(["g++", "-x", "c", "-O2", "-ffp-contract=off", "-shared", "-fPIC", src, "-o", lib],
                       check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"  (no C floor: {e})")
        return None
    so = ctypes.CDLL(lib)
    so.band_stop_run.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long]
    return so.band_stop_run


def coefficients(f):
    return np.array([f.a, f.d1, f.d2, f.d3, f.d4, 0, 0, 0, 0, 0, f.r, f.s])


def bench_filters():
    print("filters: 1e6 samples")
    x = np.random.default_rng(1).normal(0, 50, 1_000_000)
    sos50 = signal.butter(2, [49, 51], btype="bandstop", fs=250, output="sos")
    sos60 = signal.butter(2, [59, 61], btype="bandstop", fs=250, output="sos")
    sos_both = np.vstack([sos50, sos60])
    ref50 = close_rms(signal.sosfilt(sos50, x))
    ref_both = close_rms(signal.sosfilt(sos_both, x))

    def config(noise_type):
        # Also resets every state of the banks: each round starts from rest, as sosfilt does.
        return lambda: eeg_cap.set_env_noise_filter_cfg(noise_type, 250.0)

    t_scipy = rounds(lambda: signal.sosfilt(sos50, x).tolist(), ref50, ROUNDS)
    t_class = rounds(lambda: eeg_cap.BandStopFilter(250.0, 49.0, 51.0).filter(x), ref50, ROUNDS)
    row("BandStopFilter.filter(ndarray)", t_class, t_scipy, "sosfilt(...).tolist()")
    t_bank = rounds(lambda: eeg_cap.remove_env_noise(x, 0), ref50, ROUNDS, setup=config(NoiseTypes.FIFTY))
    row("remove_env_noise FIFTY (one band-stop)", t_bank, t_scipy, "sosfilt(...).tolist()")
    t_scipy2 = rounds(lambda: signal.sosfilt(sos_both, x).tolist(), ref_both, ROUNDS)
    t_bank2 = rounds(lambda: eeg_cap.remove_env_noise(x, 0), ref_both, ROUNDS,
                     setup=config(NoiseTypes.FIFTY_AND_SIXTY))
    row("remove_env_noise FIFTY_AND_SIXTY", t_bank2, t_scipy2, "sosfilt(4 sections).tolist()")

    run = c_floor()
    if run is not None:
        c50 = coefficients(eeg_cap.BandStopFilter(250.0, 49.0, 51.0))
        c60 = coefficients(eeg_cap.BandStopFilter(250.0, 59.0, 61.0))
        buf = np.empty_like(x)
        state = [None, None]

        def fresh():  # the input and the filters' rest state, outside the timing
            buf[:] = x
            state[0], state[1] = c50.copy(), c60.copy()

        def one():
            run(state[0].ctypes.data, buf.ctypes.data, len(buf))
            return buf

        def one_list():
            run(state[0].ctypes.data, buf.ctypes.data, len(buf))
            return buf.tolist()

        def two_list():
            run(state[0].ctypes.data, buf.ctypes.data, len(buf))
            run(state[1].ctypes.data, buf.ctypes.data, len(buf))
            return buf.tolist()

        row("BandStopFilter.filter(ndarray)", t_class, rounds(one, ref50, ROUNDS, setup=fresh),
            "plain C loop (no list)")
        # The floor of the whole call: the recursion plus making a list of 1e6 floats.
        row("BandStopFilter.filter(ndarray)", t_class, rounds(one_list, ref50, ROUNDS, setup=fresh),
            "C loop + ndarray.tolist()")
        row("remove_env_noise FIFTY_AND_SIXTY", t_bank2, rounds(two_list, ref_both, ROUNDS, setup=fresh),
            "2 C loops + ndarray.tolist()")

    print("filters: 32 channels x 250-sample blocks")
    blocks = [np.random.default_rng(ch).normal(0, 50, 250) for ch in range(32)]
    refs_both = each_close_rms([signal.sosfilt(sos_both, b) for b in blocks])
    refs50 = each_close_rms([signal.sosfilt(sos50, b) for b in blocks])
    zi = []
    filters = []

    def rest_zi(sos):
        def setup():
            zi[:] = [signal.sosfilt_zi(sos) * 0.0 for _ in range(32)]
        return setup

    def fresh_filters():
        filters[:] = [eeg_cap.BandStopFilter(250.0, 49.0, 51.0) for _ in range(32)]

    def ours_blocks():
        return [eeg_cap.remove_env_noise(b, ch) for ch, b in enumerate(blocks)]

    def scipy_blocks(sos):
        def work():
            out = []
            for ch, b in enumerate(blocks):
                y, zi[ch] = signal.sosfilt(sos, b, zi=zi[ch])
                out.append(y.tolist())
            return out
        return work

    def class_blocks():
        return [f.filter(b) for f, b in zip(filters, blocks)]

    row("remove_env_noise x32 (both band-stops)",
        rounds(ours_blocks, refs_both, ROUNDS, setup=config(NoiseTypes.FIFTY_AND_SIXTY)),
        rounds(scipy_blocks(sos_both), refs_both, ROUNDS, setup=rest_zi(sos_both)), "sosfilt(zi) x32 .tolist()")
    row("BandStopFilter.filter x32", rounds(class_blocks, refs50, ROUNDS, setup=fresh_filters),
        rounds(scipy_blocks(sos50), refs50, ROUNDS, setup=rest_zi(sos50)), "sosfilt(zi) x32 .tolist()")
    eeg_cap.set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)


def bench_fft():
    print("calculate_fft_data at fs = 250 Hz")
    fs = 250.0
    for n in (250, 1000, 1024, 4096, 10007, 65521, 65536):
        x = np.random.default_rng(n).normal(0, 10, n)

        def numpy_ref():
            step = 1.0 / ((1.0 / fs) * n)
            k = np.arange(n, dtype=np.float64)
            freqs = np.where(np.arange(n) < n // 2, k * step, (k - n) * step)
            mags = np.abs(np.fft.fft(x)) / (fs * 0.5)
            keep = (freqs > 0) & (freqs < 80.0)
            return freqs[keep].tolist(), mags[keep].tolist()

        check = same_spectrum(x, fs, numpy_ref())
        repeat = max(3, min(200, 2_000_000 // n))
        row(f"N = {n}", rounds(lambda: eeg_cap.calculate_fft_data(x, fs), check, repeat),
            rounds(numpy_ref, check, repeat), "numpy fft+abs+mask+tolist")


def bench_downsampling():
    print("apply_downsampling: 1e6 samples, window 10")
    x = np.random.default_rng(2).normal(0, 10, 1_000_000)
    refs = {"Mean": np.mean, "Median": np.median, "Max": np.max}
    for op, reduce in refs.items():
        operation = getattr(ze_zidev_ivo.DownsamplingOperations, op)
        expected = reduce(x.reshape(-1, 10), axis=1)
        if op == "Mean":  # numpy sums pairwise, ours in element order
            def check(out):
                np.testing.assert_allclose(out, expected, rtol=1e-12, atol=1e-12)
        else:
            exact = expected.tolist()

            def check(out):
                assert out == exact, f"{op} differs from numpy"
        row(op, rounds(lambda: eeg_cap.apply_downsampling(x, 10, operation), check, ROUNDS),
            rounds(lambda: reduce(x.reshape(-1, 10), axis=1).tolist(), check, ROUNDS),
            f"numpy {reduce.__name__}(axis=1).tolist()")


def main():
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}; {ROUNDS} rounds unless said;"
          f" OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset)')}")
    bench_filters()
    bench_fft()
    bench_downsampling()


if __name__ == "__main__":
    main()
