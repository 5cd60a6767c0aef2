"""Frame parser against the best plain-Python equivalent, in one process.

A stream of typical EEG-data frames (MainApp with four 108-byte samples, MCU to APP) is fed in
4 KiB chunks to ze_zidev_ivo.MessageParser with a started message stream (the dispatch task on a
worker thread stores every sample), and to a Python parser built on C-backed libraries: bytes.find
for the header, crcmod's MODBUS CRC and protobuf's C++ backend. The floors are one zlib.crc32 pass
and one crcmod pass over the same chunks. Every round checks its work outside the timer: the
module's get_eeg_buffer holds every sample of the round in order, the reference found every frame,
the checksums equal those of the whole stream. Prints min, median and max, and ratios of medians.

    .venv/bin/python -P bench/bench_frames.py
"""

import asyncio
import logging
import pathlib
import random
import statistics
import sys
import threading
import time
import zlib

from google.protobuf.internal import api_implementation

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
# Each round repeats the stream, so its sequence numbers restart; keep those warnings off.
logging.getLogger("ze_zidev_ivo").setLevel(logging.ERROR)

from fixtures.frames import APP, BLE, MAGIC as PREFIX, crc16_modbus as crc16, frame  # noqa: E402
from fixtures.proto import load  # noqa: E402
from fixtures.timing import ratio, rounds, spread_rate  # noqa: E402

import ze_zidev_ivo  # noqa: E402

ec = ze_zidev_ivo.eeg_cap
CHUNK = 4096
# Below the message channel's 16,384 slots: a round never outruns the dispatch task, whatever
# the threads' timing, so no sample can be lost to a lag.
FRAMES = 12_000
ROUNDS = 7


def make_stream(pb, n_frames):
    rng = random.Random(1)
    out = bytearray()
    for n in range(n_frames):
        m = pb.MainApp(msg_id=n + 1)
        d = m.eeg.data
        for i, s in enumerate((d.sample_1, d.sample_2, d.sample_3, d.sample_4)):
            s.timestamp = 4 * n + i + 1
            s.data = rng.randbytes(108)
        d.freq = 1
        d.gain = 7
        out += frame(m.SerializeToString())
    return bytes(out)


class PyParser:
    """What a Python user would write: find, length, CRC, decode on views without copies; keeps
    what is not a frame yet."""

    def __init__(self, pb):
        self.buf = b""
        self.from_string = pb.MainApp.FromString

    def receive_data(self, data, out):
        buf = self.buf + data
        view = memoryview(buf)
        find = buf.find
        pos = 0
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


class Marker:
    """The msg_resp callback: counts the messages that reach Python and notes when."""

    def __init__(self):
        self.cond = threading.Condition()
        self.count = 0
        self.at = None

    def __call__(self, text):
        at = time.perf_counter()
        with self.cond:
            self.count += 1
            self.at = at
            self.cond.notify_all()

    def wait_beyond(self, count, timeout=60):
        with self.cond:
            if not self.cond.wait_for(lambda: self.count > count, timeout):
                raise RuntimeError(f"the dispatch task did not catch up within {timeout} s")
            return self.at


async def main():
    pb = load()
    stream = make_stream(pb, FRAMES)
    chunks = [stream[i:i + CHUNK] for i in range(0, len(stream), CHUNK)]
    samples = FRAMES * 4
    mb = len(stream) / 1e6
    backend = api_implementation.Type()
    print(f"stream: {FRAMES} frames of {len(stream) // FRAMES} bytes ({mb:.1f} MB), {len(chunks)} chunks of"
          f" 4 KiB, {ROUNDS} rounds; protobuf backend: {backend}")
    if backend == "python":
        print("  (the pure-Python protobuf backend is no reference a user would choose; install the C++ one)")

    # --- floors: one checked pass over the same chunks
    crc_zlib, crc_modbus = zlib.crc32(stream), crc16(stream)

    def zlib_pass():
        crc = 0
        for c in chunks:
            crc = zlib.crc32(c, crc)
        return crc

    def crcmod_pass():
        crc = 0xFFFF
        for c in chunks:
            crc = crc16(c, crc)
        return crc

    def check_zlib(crc):
        assert crc == crc_zlib, "zlib.crc32 over the chunks differs from the whole stream's"

    def check_crcmod(crc):
        assert crc == crc_modbus, "crcmod over the chunks differs from the whole stream's"

    t_zlib = rounds(zlib_pass, check_zlib, ROUNDS)
    t_crcmod = rounds(crcmod_pass, check_crcmod, ROUNDS)

    # --- the plain-Python reference
    ref = PyParser(pb)

    def ref_round():
        out = []
        for c in chunks:
            ref.receive_data(c, out)
        return out

    def check_ref(out):
        assert len(out) == FRAMES, f"the reference found {len(out)} frames of {FRAMES}"
        assert out[0].msg_id == 1 and out[-1].msg_id == FRAMES
        assert out[-1].eeg.data.sample_4.timestamp == samples
        assert not ref.buf, "the reference kept bytes of a whole stream"

    rounds(ref_round, check_ref, 1)  # warm-up
    t_ref = rounds(ref_round, check_ref, ROUNDS)

    # --- the module: parser, channel, dispatch task, EEG buffer
    marker = Marker()
    ec.set_msg_resp_callback(marker)
    ec.set_eeg_buffer_cfg(samples)
    native = ze_zidev_ivo.MessageParser("bench", ze_zidev_ivo.MsgType.Zorven)
    await native.start_message_stream()
    # A message that is not sample data goes to msg_resp after every sample before it was stored.
    end = frame(pb.BleApp(msg_id=1).SerializeToString(), BLE, APP)
    stored = []
    expected_seq = [float(s) for s in range(1, samples + 1)]

    def native_round():
        for c in chunks:
            native.receive_data(c)

    def clear():
        ec.clear_eeg_buffer()
        clear.seen = marker.count
        clear.t0 = time.perf_counter()

    def check_native(_):
        native.receive_data(end)
        stored.append(marker.wait_beyond(clear.seen) - clear.t0)
        rows = ec.get_eeg_buffer(samples + 1, True)
        assert len(rows) == samples, f"get_eeg_buffer holds {len(rows)} rows of {samples}"
        assert [r[0] for r in rows] == expected_seq, "samples out of order or missing"
        assert all(len(r) == 33 for r in rows)

    rounds(native_round, check_native, 1, setup=clear)  # warm-up: the channel's slots fill once
    stored.clear()
    t_native = rounds(native_round, check_native, ROUNDS, setup=clear)
    ec.set_msg_resp_callback(None)

    def line(label, times):
        print(f"  {label:<46} {spread_rate(times, FRAMES, 'frames/s')}   median {mb / statistics.median(times):4.0f} MB/s")

    line("zlib.crc32 over the chunks (floor)", t_zlib)
    line("crcmod MODBUS over the chunks", t_crcmod)
    line("python reference (find, crcmod, protobuf)", t_ref)
    line("MessageParser.receive_data, stream started", t_native)
    line("  ... until the dispatch task stored all", stored)
    print("ratios of medians (time over time):")
    print(f"  python reference / MessageParser.receive_data      {ratio(t_ref, t_native):6.2f}")
    print(f"  python reference / MessageParser until stored      {ratio(t_ref, stored):6.2f}")
    print(f"  MessageParser.receive_data / zlib.crc32 pass       {ratio(t_native, t_zlib):6.2f}")
    print(f"  python reference / zlib.crc32 pass                 {ratio(t_ref, t_zlib):6.2f}")


if __name__ == "__main__":
    asyncio.run(main())
