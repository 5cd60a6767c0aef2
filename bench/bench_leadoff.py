"""Lead-off check: one chip window from Python's point of view. The module's path, from handing
the frame with the 250th packet to MessageParser.receive_data until the imp_data callback runs
(parse, dispatch, decode, eight channels through three sections each, the formula, the call), against
what a user would write with numpy + scipy for the same window (decode 250 raw packets, sosfilt
with carried state over the eight channels, RMS). Run: .venv/bin/python -P bench/bench_leadoff.py
bench_leadoff (native, meson -Dbench=true) times the computation alone and the dispatch of
ordinary EEG during a check."""

import asyncio
import gc
import logging
import math
import pathlib
import sys
import threading
import time

import numpy as np
from scipy import signal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
logging.getLogger("ze_zidev_ivo").setLevel(logging.ERROR)

import ze_zidev_ivo as ze  # noqa: E402

from fixtures.datapath import Responses  # noqa: E402
from fixtures.leadoff_signal import amplitude_uv, lead_off_frames, packets  # noqa: E402
from fixtures.timing import spread  # noqa: E402

ec = ze.eeg_cap
ROUNDS = 60


class Stamp:
    """imp_data callback: the time of the call, and what it got."""

    def __init__(self):
        self.event = threading.Event()
        self.at = None
        self.got = None

    def __call__(self, chip, values):
        self.at = time.perf_counter()
        self.got = (chip, len(values))
        self.event.set()


async def module_windows(window_frames):
    responses = Responses()
    parser = ze.MessageParser("bench", ze.MsgType.Zorven)
    ec.set_msg_resp_callback(responses)
    await parser.start_message_stream()
    stamp = Stamp()
    ec.set_imp_data_callback(stamp)
    ec.clear_imp_eeg_buffers()
    times = []
    for frames in window_frames:
        for f in frames[:-1]:
            parser.receive_data(f)
        responses.sync(parser)  # the first 249 packets are in the window
        stamp.event.clear()
        t0 = time.perf_counter()
        parser.receive_data(frames[-1])
        if not stamp.event.wait(20):
            raise AssertionError("no imp_data call for a full window")
        if stamp.got != (1, 32):
            raise AssertionError(f"unexpected imp_data call {stamp.got}")
        times.append(stamp.at - t0)
    ec.set_imp_data_callback(None)
    return times


class NumpyWindow:
    """The user's version: all eight channels of the chip at once, state carried between windows."""

    def __init__(self):
        self.sos = [signal.butter(2, band, btype=kind, fs=250.0, output="sos")
                    for band, kind in (([49.0, 51.0], "bandstop"), ([59.0, 61.0], "bandstop"),
                                       ([30.0, 32.0], "bandpass"))]
        self.zi = [np.zeros((s.shape[0], 2, 8)) for s in self.sos]

    def __call__(self, raw_packets, chip=1):
        g = np.frombuffer(b"".join(raw_packets), dtype=np.uint8).reshape(len(raw_packets), 36, 3).astype(np.int32)
        c = (g[:, :, 0] << 16) | (g[:, :, 1] << 8) | g[:, :, 2]
        c = np.where(c >= 1 << 23, c - (1 << 24), c)
        first = 9 * (chip - 1) + 1
        y = c[:, first:first + 8].astype(np.float64) * (9.0 / 16777216.0 * 1e6)
        for i, sos in enumerate(self.sos):
            y, self.zi[i] = signal.sosfilt(sos, y, axis=0, zi=self.zi[i])
        return (np.sqrt(np.mean(y * y, axis=0)) * math.sqrt(2) / 0.006 / 1000.0 - 10.0).tolist()


def numpy_windows(window_packets):
    ref = NumpyWindow()
    times = []
    for ps in window_packets:
        t0 = time.perf_counter()
        values = ref(ps)
        times.append(time.perf_counter() - t0)
        if len(values) != 8:
            raise AssertionError("the reference computed no window")
    return times


def main():
    amplitudes = [amplitude_uv(z) for z in (5.0, 20.0, 45.0, 90.0, 150.0, 300.0, 2.5, 60.0)] * 4
    window_packets = [packets(250 * w, 250, amplitudes, 150.0) for w in range(ROUNDS)]
    # One frame per packet at the end, so the timed frame carries exactly the 250th packet.
    window_frames = [lead_off_frames(1, ps[:248], 250 * w) + lead_off_frames(1, ps[248:249], 250 * w + 248) +
                     lead_off_frames(1, ps[249:], 250 * w + 249) for w, ps in enumerate(window_packets)]
    ec.set_env_noise_filter_cfg(ze.NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    gc.disable()
    try:
        ours = asyncio.run(module_windows(window_frames))
        ref = numpy_windows(window_packets)
    finally:
        gc.enable()
    o, r = spread(ours), spread(ref)
    print(f"one chip window, {ROUNDS} rounds (min / median / max):")
    print(f"  module, 250th packet to imp_data call  {o[0] * 1e6:8.1f} / {o[1] * 1e6:8.1f} / {o[2] * 1e6:8.1f} us")
    print(f"  numpy + scipy, the window's arithmetic {r[0] * 1e6:8.1f} / {r[1] * 1e6:8.1f} / {r[2] * 1e6:8.1f} us")
    print(f"  ratio module / numpy+scipy (medians) {o[1] / r[1]:.2f} (goal: the module's window under 1000 us)")


if __name__ == "__main__":
    main()
