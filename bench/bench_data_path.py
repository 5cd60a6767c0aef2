"""End-to-end data path: pre-built EEG data frames (four samples each) pushed through
MessageParser.receive_data in 4 KiB chunks with one started message stream (the dispatch task on
a worker thread), drained with eeg_cap.get_eeg_buffer, against the best plain-Python client in the
same process: bytes.find, crcmod's C CRC, protobuf's C++ backend and numpy decoding of the 24-bit
samples, building the same rows. Every round checks the rows it produced; min, median and max are
printed. Run: .venv/bin/python -P bench/bench_data_path.py"""

import asyncio
import gc
import logging
import pathlib
import random
import statistics
import struct
import sys
import threading
import time

import numpy as np
from google.protobuf.internal import api_implementation

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
# The repeated stream breaks the sequence numbers on purpose; keep the warnings out of the output.
logging.getLogger("ze_zidev_ivo").setLevel(logging.ERROR)

import ze_zidev_ivo as ze  # noqa: E402

from fixtures import timing  # noqa: E402
from fixtures.frames import crc16_modbus as CRC16  # noqa: E402  (crcmod's C CRC)
from fixtures.witness import APP, BLE, MCU, frame, pb2  # noqa: E402

ec = ze.eeg_cap
FRAMES = 5000
CHUNK = 4096
ROUNDS = 7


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

CHANNELS = np.array([g for g in range(36) if g % 9], dtype=np.intp)


def python_pipeline(stream):
    """Frames found with bytes.find, checked with crcmod, decoded with protobuf; the samples of
    the whole stream decoded at once with numpy (gain code 0: factor 6)."""
    MainApp = pb2().MainApp
    buf = b""
    stamps = []
    raw = []
    for i in range(0, len(stream), CHUNK):
        buf += stream[i : i + CHUNK]
        pos = 0
        while len(buf) - pos >= 13:
            start = buf.find(b"KLVR\x02\x0b", pos)
            if start < 0:
                pos = len(buf)
                break
            (length,) = struct.unpack_from("<H", buf, start + 6)
            total = 11 + length + 2
            if len(buf) - start < total:
                pos = start
                break
            (crc,) = struct.unpack_from("<H", buf, start + total - 2)
            if CRC16(buf[start : start + total - 2]) == crc:
                data = MainApp.FromString(buf[start + 11 : start + 11 + length]).eeg.data
                for s in (data.sample_1, data.sample_2, data.sample_3, data.sample_4):
                    stamps.append(s.timestamp)
                    raw.append(s.data)
                pos = start + total
            else:
                pos = start + 1
        buf = buf[pos:]
    groups = np.frombuffer(b"".join(raw), dtype=np.uint8).reshape(len(raw), 36, 3).astype(np.int32)
    counts = (groups[:, :, 0] << 16) | (groups[:, :, 1] << 8) | groups[:, :, 2]
    counts = np.where(counts >= 1 << 23, counts - (1 << 24), counts)[:, CHANNELS]
    table = np.empty((len(raw), 33))
    table[:, 0] = stamps
    table[:, 1:] = ((counts.astype(np.float64) * (9.0 / 6.0)) / 16777216.0) * 1e6
    return table.tolist()


# --- native -----------------------------------------------------------------------------------

class Marker:
    """The msg_resp callback: counts the replies that reach Python."""

    def __init__(self):
        self.cond = threading.Condition()
        self.count = 0

    def __call__(self, text):
        with self.cond:
            self.count += 1
            self.cond.notify_all()

    def wait_beyond(self, count, timeout=60):
        with self.cond:
            if not self.cond.wait_for(lambda: self.count > count, timeout):
                raise RuntimeError("the dispatch task never caught up")


END = frame(pb2().BleApp(msg_id=1).SerializeToString(), BLE, APP)


def push(parser, stream, marker):
    """Feeds the stream and returns once the dispatch task has handled all of it: the frame after
    it goes to msg_resp, in order, after every sample was stored."""
    seen = marker.count
    for i in range(0, len(stream), CHUNK):
        parser.receive_data(stream[i : i + CHUNK])
    parser.receive_data(END)
    marker.wait_beyond(seen)


def rounds(f, check, repeat=ROUNDS):
    return timing.rounds(f, check, repeat)


def spread(label, work, times, unit="samples/s"):
    print(f"  {label:<44} {timing.spread_rate(times, work, unit)}")
    return statistics.median(times)


async def main():
    print(f"protobuf backend: {api_implementation.Type()}; {FRAMES} frames of four samples, "
          f"{CHUNK}-byte chunks, {ROUNDS} rounds")
    stream = build_stream(FRAMES)
    samples = FRAMES * 4
    marker = Marker()
    ec.set_msg_resp_callback(marker)
    ec.set_eeg_buffer_cfg(samples)
    parser = ze.MessageParser("bench", ze.MsgType.Zorven)
    await parser.start_message_stream()
    # Gain code 0 configured explicitly (factor 6, as the reference uses); its reply reaches
    # msg_resp, and it is waited for before anything is timed.
    cfg = pb2().MainApp()
    cfg.eeg.config.SetInParent()
    seen = marker.count
    parser.receive_data(frame(cfg.SerializeToString(), MCU, APP))
    marker.wait_beyond(seen)
    ec.clear_eeg_buffer()

    ref = python_pipeline(stream)
    assert len(ref) == samples

    def check_rows(rows):
        assert len(rows) == samples, f"{len(rows)} rows of {samples}"
        assert rows == ref, "native rows differ from the Python pipeline"

    def native_e2e():
        push(parser, stream, marker)
        return ec.get_eeg_buffer(samples, True)

    def native_into_buffer():
        push(parser, stream, marker)

    def check_stored(_):
        check_rows(ec.get_eeg_buffer(samples, True))

    def check_ref(rows):
        assert len(rows) == samples and rows == ref

    print("bytes -> rows of get_eeg_buffer:")
    t_native = spread("ze_zidev_ivo (parser, dispatch thread, rows)", samples, rounds(native_e2e, check_rows))
    t_python = spread("plain Python (find, crcmod, protobuf, numpy)", samples,
                      rounds(lambda: python_pipeline(stream), check_ref))
    print(f"  ratio of medians {t_python / t_native:.2f}x (goal >= 3x)")
    print("bytes -> EEG buffer (dispatch on its own thread, no rows):")
    t_buffer = spread("ze_zidev_ivo", samples, rounds(native_into_buffer, check_stored))
    print(f"  median {samples / t_buffer:,.0f} samples/s (goal >= 4,000,000)")

    n = 1000
    ec.clear_eeg_buffer()
    small = build_stream(n // 4, seed=3)
    flat = np.array(rng_rows(n), dtype=np.float64)
    get_times = []
    for _ in range(20):
        push(parser, small, marker)
        gc.disable()
        try:
            t0 = time.perf_counter()
            rows = ec.get_eeg_buffer(n, True)  # freed after the timing, like the reference's lists
            get_times.append(time.perf_counter() - t0)
        finally:
            gc.enable()
        assert len(rows) == n and all(len(r) == 33 for r in rows)
        del rows
    ref_times = rounds(flat.tolist, lambda rows: len(rows) == n or 1 / 0, repeat=20)
    print(f"get_eeg_buffer({n}, True) against numpy's tolist of the same {n} x 33 floats:")
    t_get = spread("get_eeg_buffer", n, get_times, "rows/s")
    t_ref = spread("ndarray.tolist", n, ref_times, "rows/s")
    print(f"  ratio of medians {t_get / t_ref:.2f} (goal <= 1.5)")


def rng_rows(n):
    rng = random.Random(2)
    return [[rng.random() for _ in range(33)] for _ in range(n)]


if __name__ == "__main__":
    asyncio.run(main())
