"""Signal-processing speed against scipy/numpy and a plain C loop, measured side by side.

Run: .venv/bin/python -P bench/bench_dsp.py
Prints, per case, the best time of several rounds and the ratio ours / reference (lower is better).
The C floor is the band-stop step compiled here with the same expression order (needs g++).
"""
import ctypes
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import signal

import ze_zidev_ivo
from ze_zidev_ivo import eeg_cap

ROUNDS = 7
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


def best(fn, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def row(label, ours, ref, ref_label):
    print(f"  {label:<46} {ours * 1e3:9.3f} ms   {ref_label:<28} {ref * 1e3:9.3f} ms   ratio {ours / ref:5.2f}")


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


def bench_filters():
    print("filters: 1e6 samples")
    x = np.random.default_rng(1).normal(0, 50, 1_000_000)
    sos50 = signal.butter(2, [49, 51], btype="bandstop", fs=250, output="sos")
    sos60 = signal.butter(2, [59, 61], btype="bandstop", fs=250, output="sos")
    sos_both = np.vstack([sos50, sos60])

    t_scipy = best(lambda: signal.sosfilt(sos50, x).tolist())
    t_class = best(lambda: eeg_cap.BandStopFilter(250.0, 49.0, 51.0).filter(x))
    row("BandStopFilter.filter(ndarray)", t_class, t_scipy, "sosfilt(...).tolist()")
    eeg_cap.set_env_noise_filter_cfg(ze_zidev_ivo.NoiseTypes.FIFTY, 250.0)
    t_bank = best(lambda: eeg_cap.remove_env_noise(x, 0))
    row("remove_env_noise FIFTY (one band-stop)", t_bank, t_scipy, "sosfilt(...).tolist()")
    eeg_cap.set_env_noise_filter_cfg(ze_zidev_ivo.NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    t_scipy2 = best(lambda: signal.sosfilt(sos_both, x).tolist())
    t_bank2 = best(lambda: eeg_cap.remove_env_noise(x, 0))
    row("remove_env_noise FIFTY_AND_SIXTY", t_bank2, t_scipy2, "sosfilt(4 sections).tolist()")

    run = c_floor()
    if run is not None:
        f = eeg_cap.BandStopFilter(250.0, 49.0, 51.0)
        coeffs = np.array([f.a, f.d1, f.d2, f.d3, f.d4, 0, 0, 0, 0, 0, f.r, f.s])
        buf = x.copy()

        def c_loop():
            state = coeffs.copy()
            buf[:] = x
            run(state.ctypes.data, buf.ctypes.data, len(buf))

        t_copy = best(lambda: buf.__setitem__(slice(None), x))
        t_c = best(c_loop) - t_copy
        row("BandStopFilter.filter(ndarray)", t_class, t_c, "plain C loop (no list)")
        # The floor of the whole call: the recursion plus making a list of 1e6 floats.
        t_list = best(lambda: x.tolist())
        row("BandStopFilter.filter(ndarray)", t_class, t_c + t_list, "C loop + ndarray.tolist()")
        row("remove_env_noise FIFTY_AND_SIXTY", t_bank2, 2 * t_c + t_list, "2 C loops + ndarray.tolist()")

    print("filters: 32 channels x 250-sample blocks")
    blocks = [np.random.default_rng(ch).normal(0, 50, 250) for ch in range(32)]
    zi = [signal.sosfilt_zi(sos_both) * 0.0 for _ in range(32)]

    def ours_blocks():
        for ch, b in enumerate(blocks):
            eeg_cap.remove_env_noise(b, ch)

    def scipy_blocks():
        for ch, b in enumerate(blocks):
            y, zi[ch] = signal.sosfilt(sos_both, b, zi=zi[ch])
            y.tolist()

    row("remove_env_noise x32 (both band-stops)", best(ours_blocks), best(scipy_blocks), "sosfilt(zi) x32 .tolist()")
    filters = [eeg_cap.BandStopFilter(250.0, 49.0, 51.0) for _ in range(32)]
    zi1 = [signal.sosfilt_zi(sos50) * 0.0 for _ in range(32)]

    def class_blocks():
        for f, b in zip(filters, blocks):
            f.filter(b)

    def scipy_blocks1():
        for ch, b in enumerate(blocks):
            y, zi1[ch] = signal.sosfilt(sos50, b, zi=zi1[ch])
            y.tolist()

    row("BandStopFilter.filter x32", best(class_blocks), best(scipy_blocks1), "sosfilt(zi) x32 .tolist()")


def bench_fft():
    print("calculate_fft_data at fs = 250 Hz")
    for n in (250, 1000, 1024, 4096, 10007, 65521, 65536):
        x = np.random.default_rng(n).normal(0, 10, n)
        fs = 250.0

        def numpy_ref():
            step = 1.0 / ((1.0 / fs) * n)
            k = np.arange(n)
            freqs = np.where(k < n // 2, k * step, (k - n) * step)
            mags = np.abs(np.fft.fft(x)) / (fs * 0.5)
            keep = (freqs > 0) & (freqs < 80.0)
            return freqs[keep].tolist(), mags[keep].tolist()

        rounds = max(3, min(200, 2_000_000 // n))
        row(f"N = {n}", best(lambda: eeg_cap.calculate_fft_data(x, fs), rounds), best(numpy_ref, rounds),
            "numpy fft+abs+mask+tolist")


def bench_downsampling():
    print("apply_downsampling: 1e6 samples, window 10")
    x = np.random.default_rng(2).normal(0, 10, 1_000_000)
    refs = {"Mean": np.mean, "Median": np.median, "Max": np.max}
    for op, reduce in refs.items():
        operation = getattr(ze_zidev_ivo.DownsamplingOperations, op)
        row(op, best(lambda: eeg_cap.apply_downsampling(x, 10, operation)),
            best(lambda: reduce(x.reshape(-1, 10), axis=1).tolist()), f"numpy {reduce.__name__}(axis=1).tolist()")


def main():
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}")
    bench_filters()
    bench_fft()
    bench_downsampling()


if __name__ == "__main__":
    main()
