"""End-to-end data path: pre-built EEG data frames (four samples each) pushed through
MessageParser.receive_data in 4 KiB chunks with one started message stream, drained with
eeg_cap.get_eeg_buffer, against a plain-Python pipeline (struct + crcmod + google.protobuf +
int.from_bytes) in the same process. Run: .venv/bin/python -P bench/bench_data_path.py"""

import asyncio
import gc
import logging
import pathlib
import random
import struct
import sys
import threading
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
# The repeated stream breaks the sequence numbers on purpose; keep the warnings out of the output.
logging.getLogger("ze_zidev_ivo").setLevel(logging.ERROR)

import ze_zidev_ivo as ze  # noqa: E402

from fixtures.frames import crc16_modbus as crc16  # noqa: E402
from fixtures.witness import APP, BLE, MCU, frame, pb2  # noqa: E402

ec = ze.eeg_cap
FRAMES = 5000
CHUNK = 4096


def build_stream(n_frames, seed=1):
    rng = random.Random(seed)
    p = pb2()
    out = bytearray()
    seq = 0
    for i in range(n_frames):
        msg = p.MainApp(msg_id=i)
        for k in range(1, 5):
            s = getattr(msg.eeg.data, f"sample_{k}")
            s.timestamp = seq
            s.data = rng.randbytes(108)
            seq += 1
        out += frame(msg.SerializeToString(), MCU, APP)
    return bytes(out)


# --- plain-Python reference ------------------------------------------------------------------

def python_pipeline(stream):
    MainApp = pb2().MainApp
    buf = b""
    rows = []
    scale = (9.0 / 6.0) * 2.0 ** -24
    for i in range(0, len(stream), CHUNK):
        buf += stream[i : i + CHUNK]
        while len(buf) >= 13:
            start = buf.find(b"KLVR\x02\x0b")
            if start < 0:
                buf = b""
                break
            buf = buf[start:]
            (length,) = struct.unpack_from("<H", buf, 6)
            total = 11 + length + 2
            if len(buf) < total:
                break
            (crc,) = struct.unpack_from("<H", buf, total - 2)
            if crc16(buf[: total - 2]) == crc:
                msg = MainApp.FromString(buf[11 : 11 + length])
                for s in (msg.eeg.data.sample_1, msg.eeg.data.sample_2, msg.eeg.data.sample_3, msg.eeg.data.sample_4):
                    d = s.data
                    row = [float(s.timestamp)]
                    for g in range(36):
                        if g % 9:
                            row.append((scale * int.from_bytes(d[3 * g : 3 * g + 3], "big", signed=True)) * 1e6)
                    rows.append(row)
            buf = buf[total:]
    return rows


# --- native -----------------------------------------------------------------------------------

class Marker:
    def __init__(self):
        self.event = threading.Event()

    def __call__(self, text):
        self.event.set()


def push(parser, stream, marker):
    marker.event.clear()
    for i in range(0, len(stream), CHUNK):
        parser.receive_data(stream[i : i + CHUNK])
    parser.receive_data(frame(pb2().BleApp(msg_id=1).SerializeToString(), BLE, APP))
    if not marker.event.wait(60):
        raise RuntimeError("dispatch task never caught up")


def best(f, repeat=5):
    """Best time of `repeat` runs; the previous run's result is freed outside the timing, and the
    cyclic collector is off while timing, for the native and the Python pipeline alike."""
    times = []
    result = None
    for _ in range(repeat):
        result = None
        gc.disable()
        try:
            t0 = time.perf_counter()
            result = f()
            times.append(time.perf_counter() - t0)
        finally:
            gc.enable()
    return min(times), result


async def main():
    stream = build_stream(FRAMES)
    samples = FRAMES * 4
    marker = Marker()
    ec.set_msg_resp_callback(marker)
    ec.set_eeg_buffer_cfg(samples)
    parser = ze.MessageParser("bench", ze.MsgType.Zorven)
    await parser.start_message_stream()
    # Configure gain code 0 explicitly (factor 6, as the reference uses).
    cfg = pb2().MainApp()
    cfg.eeg.config.SetInParent()
    parser.receive_data(frame(cfg.SerializeToString(), MCU, APP))

    def native_e2e():
        push(parser, stream, marker)
        return ec.get_eeg_buffer(samples, True)

    def native_into_buffer():
        push(parser, stream, marker)
        ec.clear_eeg_buffer()

    t_native, rows = best(native_e2e)
    t_buffer, _ = best(native_into_buffer)
    t_python, ref = best(lambda: python_pipeline(stream), repeat=2)
    assert rows == ref, "native rows differ from the Python pipeline"

    print(f"end to end, bytes -> Python rows: native {samples / t_native:,.0f} samples/s, "
          f"python {samples / t_python:,.0f} samples/s, ratio {t_python / t_native:.1f}x (goal >= 10x)")
    print(f"bytes -> buffer (no rows): native {samples / t_buffer:,.0f} samples/s (goal >= 2,000,000)")

    n = 1000
    ec.clear_eeg_buffer()
    small = build_stream(n // 4, seed=3)
    flat = np.array(rng_rows(n), dtype=np.float64)

    def drain():
        push(parser, small, marker)
        gc.disable()
        try:
            t0 = time.perf_counter()
            rows = ec.get_eeg_buffer(n, True)  # freed after the timing, like the reference's lists
            elapsed = time.perf_counter() - t0
            assert len(rows) == n
            return elapsed
        finally:
            gc.enable()

    t_get = min(drain() for _ in range(20))
    t_ref, _ = best(lambda: flat.tolist(), repeat=20)
    print(f"get_eeg_buffer({n}, True): {t_get * 1e6:,.0f} us, list of lists from floats in memory "
          f"{t_ref * 1e6:,.0f} us, ratio {t_get / t_ref:.2f} (goal <= 2)")


def rng_rows(n):
    rng = random.Random(2)
    return [[rng.random() for _ in range(33)] for _ in range(n)]


if __name__ == "__main__":
    asyncio.run(main())
