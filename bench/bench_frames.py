"""Frame parser against the best plain-Python equivalent, in one process.

A long stream of typical EEG-data frames (MainApp with four 108-byte samples, MCU to APP) is fed
in 4 KiB chunks to ze_zidev_ivo.MessageParser (one subscribed receiver, its construction stream)
and to a Python parser built on C-backed libraries: bytes.find for the header, crcmod's MODBUS
CRC and google.protobuf's decoder. Prints frames/s, MB/s and the ratio.

    .venv/bin/python -P bench/bench_frames.py
"""

import pathlib
import random
import sys
import time

from google.protobuf.internal import api_implementation

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from fixtures.frames import MAGIC as PREFIX, crc16_modbus as crc16, frame  # noqa: E402
from fixtures.proto import load  # noqa: E402

import ze_zidev_ivo  # noqa: E402

CHUNK = 4096


def make_stream(pb, target_bytes):
    rng = random.Random(1)
    out = bytearray()
    n = 0
    while len(out) < target_bytes:
        m = pb.MainApp(msg_id=n + 1)
        d = m.eeg.data
        for i, s in enumerate((d.sample_1, d.sample_2, d.sample_3, d.sample_4)):
            s.timestamp = 4 * n + i + 1
            s.data = rng.randbytes(108)
        d.freq = 1
        d.gain = 7
        out += frame(m.SerializeToString())
        n += 1
    return bytes(out), n


class PyParser:
    """What a Python user would write: find, length, CRC, decode on views without copies; keeps
    what is not a frame yet."""

    def __init__(self, pb):
        self.buf = b""
        self.from_string = pb.MainApp.FromString
        self.messages = []

    def receive_data(self, data):
        buf = self.buf + data
        view = memoryview(buf)
        find = buf.find
        pos = 0
        out = self.messages
        while True:
            i = find(PREFIX, pos)
            if i < 0 or len(buf) - i < 11:
                break
            end = i + 11 + (buf[i + 6] | buf[i + 7] << 8) + 2
            if end > len(buf):
                pos = i
                break
            if crc16(view[i:end - 2]) == (buf[end - 2] | buf[end - 1] << 8):
                out.append(self.from_string(view[i + 11:end - 2]))
                pos = end
            else:
                pos = i + len(PREFIX)
        self.buf = buf[pos:]
        if len(out) > 16384:
            del out[:-16384]


def best_of(reps, fn):
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    pb = load()
    stream, frames = make_stream(pb, 8 << 20)
    chunks = [stream[i:i + CHUNK] for i in range(0, len(stream), CHUNK)]

    ref = PyParser(pb)
    for c in chunks:  # warm-up, and a check that the reference finds every frame
        ref.receive_data(c)
    assert ref.messages[-1].msg_id == frames, "the reference lost frames"
    t_ref = best_of(3, lambda: [ref.receive_data(c) for c in chunks])

    if not hasattr(ze_zidev_ivo, "MessageParser"):
        print(f"python reference: {frames / t_ref:,.0f} frames/s, {len(stream) / 1e6 / t_ref:.0f} MB/s;"
              " this build has no MessageParser class to compare with")
        return
    native = ze_zidev_ivo.MessageParser("bench", ze_zidev_ivo.MsgType.Zorven)
    for c in chunks:  # warm-up: the channel's slots fill once
        native.receive_data(c)
    t_native = best_of(5, lambda: [native.receive_data(c) for c in chunks])

    mb = len(stream) / 1e6
    print(f"stream: {frames} frames of {len(stream) // frames} bytes, {len(chunks)} chunks of 4 KiB;"
          f" protobuf backend: {api_implementation.Type()}")
    print(f"python reference (crcmod + google.protobuf): {frames / t_ref:,.0f} frames/s, {mb / t_ref:.0f} MB/s")
    print(f"ze_zidev_ivo.MessageParser: {frames / t_native:,.0f} frames/s, {mb / t_native:.0f} MB/s")
    print(f"ratio: {t_ref / t_native:.2f}x (goal >= 3x, and >= 500 MB/s)")


if __name__ == "__main__":
    main()
