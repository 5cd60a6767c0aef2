"""Sustained EEG streaming over TCP: the simulated cap's frames (32 channels, four samples per
message) sent from a separate process, received by ze_zidev_ivo (TCP reader, parser copy, dispatch,
EEG buffer drained from Python) and by a plain-Python asyncio client doing the same work (frames
checked with crcmod, payloads decoded with google.protobuf, samples decoded to microvolts and kept
in a bounded buffer). Both run in this process, one after the other, against the same frames.

    .venv/bin/python -P bench/bench_tcp_stream.py [--seconds 2]

Two scenarios: paced at 1,000,000 samples/s (500 times a 2 kHz x 32-channel device), and flat out.
Printed per client: samples delivered, lost, sequence gaps, samples/s, CPU seconds and CPU share.
"""
import argparse
import asyncio
import collections
import logging
import pathlib
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))

from fixtures import sim_cap  # noqa: E402
from fixtures.frames import APP, MAGIC, MCU, FrameReader, crc16_modbus as CRC16, frame  # noqa: E402

FS = 2000            # the device rate the frames are made for (EegSampleRate SR_2000Hz)
GAIN = 7             # GAIN_24
PACED_SAMPLES_PER_S = 1_000_000
SLICE_S = 0.005


def eeg_frames(n_messages):
    """n consecutive EEG messages of the simulated cap, framed (sequence numbers from 0)."""
    return [frame(sim_cap.eeg_payload(m * 4, 4, GAIN)) for m in range(n_messages)]


# ---- the sender (its own process, so that it shares no interpreter lock with the clients)

async def serve(n_messages, paced):
    frames = eeg_frames(n_messages)
    blob = b"".join(frames)
    per_slice = max(1, int(PACED_SAMPLES_PER_S / 4 * SLICE_S))
    done = asyncio.Event()

    async def connection(reader, writer):
        requests = FrameReader()
        started = False
        while not started:
            data = await reader.read(65536)
            if not data:
                return
            for _, _, payload in requests.feed(data):
                req = sim_cap.pb.AppMain()
                req.ParseFromString(payload)
                started |= req.eeg.HasField("enable") and req.eeg.enable.value
        loop = asyncio.get_running_loop()
        if paced:
            start = loop.time()
            for k in range(0, n_messages, per_slice):
                writer.write(b"".join(frames[k:k + per_slice]))
                await writer.drain()
                await asyncio.sleep(max(0.0, start + (k + per_slice) / (PACED_SAMPLES_PER_S / 4) - loop.time()))
        else:
            writer.write(blob)
            await writer.drain()
        # Everything written reaches the client before the close.
        writer.close()
        await writer.wait_closed()
        done.set()

    server = await asyncio.start_server(connection, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await done.wait()
    server.close()


class Sender:
    def __init__(self, n_messages, paced):
        self.proc = subprocess.Popen([sys.executable, "-P", __file__, "--serve", str(n_messages),
                                      "--paced" if paced else "--fast"], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("sender did not start")
        self.port = int(line)

    def close(self):
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---- the clients

class Tally:
    def __init__(self, expected):
        self.expected = expected
        self.received = 0
        self.gaps = 0
        self.last = -1
        self.first_t = None
        self.last_t = None

    def add(self, seq):
        if self.first_t is None:
            self.first_t = time.perf_counter()
        if seq != self.last + 1:
            self.gaps += 1
        self.last = seq
        self.received += 1

    def add_run(self, rows):
        """A batch of rows whose sequence numbers were checked in one go: consecutive within the
        batch (else it counts as one gap per break, found by the slow path)."""
        first, last = int(rows[0][0]), int(rows[-1][0])
        if last - first + 1 != len(rows):
            for row in rows:
                self.add(int(row[0]))
            return
        if self.first_t is None:
            self.first_t = time.perf_counter()
        if first != self.last + 1:
            self.gaps += 1
        self.last = last
        self.received += len(rows)

    def complete(self):
        return self.received >= self.expected


async def until_done(tally, poll, idle_s=2.0, limit_s=120.0):
    """Calls poll() until every sample arrived, nothing arrived for idle_s, or limit_s passed."""
    start = last_progress = time.perf_counter()
    seen = 0
    while not tally.complete():
        await poll()
        now = time.perf_counter()
        if tally.received != seen:
            seen, last_progress = tally.received, now
            tally.last_t = now
        elif now - last_progress > idle_s or now - start > limit_s:
            break


async def run_ze(port, expected):
    import ze_zidev_ivo as ze
    ec = ze.eeg_cap
    ec.set_eeg_buffer_cfg(200_000)
    ec.clear_eeg_buffer()
    tally = Tally(expected)
    parser = ze.MessageParser("bench", ze.MsgType.Zorven)
    await parser.start_message_stream()
    client = ze.PyTcpClient("127.0.0.1", port)
    await client.connect(parser)
    await client.start_eeg_stream()

    async def poll():
        rows = ec.get_eeg_buffer(200_000, True)
        if rows:
            tally.add_run(rows)
        await asyncio.sleep(0.005)

    await until_done(tally, poll)
    return tally, client


async def run_plain(port, expected):
    pb = sim_cap.pb
    tally = Tally(expected)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    start = pb.AppMain(msg_id=1)
    start.eeg.enable.value = True
    start.eeg.mode = 1
    payload = start.SerializeToString()
    writer.write(frame(payload, APP, MCU))
    buffer = collections.deque(maxlen=200_000)
    step = sim_cap.uv_per_count(GAIN)
    pending = bytearray()
    magic = MAGIC

    def consume(data):
        pending.extend(data)
        pos = 0
        while True:
            i = pending.find(magic, pos)
            if i < 0 or len(pending) - i < 11:
                break
            total = 11 + int.from_bytes(pending[i + 6:i + 8], "little") + 2
            if len(pending) - i < total:
                pos = i
                break
            frame = bytes(pending[i:i + total])
            pos = i + total
            if CRC16(frame[:-2]) != int.from_bytes(frame[-2:], "little"):
                pos = i + 1
                continue
            msg = pb.MainApp()
            msg.ParseFromString(frame[11:-2])
            data = msg.eeg.data
            for s in (data.sample_1, data.sample_2, data.sample_3, data.sample_4):
                raw = s.data
                uv = [int.from_bytes(raw[g * 3:g * 3 + 3], "big", signed=True) * step
                      for g in range(36) if g % 9]
                buffer.append((s.timestamp, uv))
                tally.add(s.timestamp)
        else:
            pos = len(pending)
        del pending[:pos]

    async def poll():
        try:
            data = await asyncio.wait_for(reader.read(1 << 16), 0.5)
        except asyncio.TimeoutError:
            return
        if data:
            consume(data)
        else:
            tally.expected = tally.received  # the sender closed

    await until_done(tally, poll)
    writer.close()
    return tally, None


def measure(client_run, n_messages, paced):
    sender = Sender(n_messages, paced)
    cpu0, wall0 = time.process_time(), time.perf_counter()
    tally, keep = asyncio.run(client_run(sender.port, n_messages * 4))
    cpu = time.process_time() - cpu0
    wall = time.perf_counter() - wall0
    del keep  # the client object is dropped once its loop is gone
    sender.close()
    span = (tally.last_t or time.perf_counter()) - (tally.first_t or wall0)
    return dict(received=tally.received, lost=n_messages * 4 - tally.received, gaps=tally.gaps,
                rate=tally.received / span if span > 0 else 0.0, cpu=cpu, cpu_share=cpu / wall)


def report(name, r):
    print(f"  {name:<12} {r['received']:>9} samples  lost {r['lost']:>8}  gaps {r['gaps']:>4}  "
          f"{r['rate']:>12,.0f} samples/s  CPU {r['cpu']:6.2f} s ({100 * r['cpu_share']:5.1f} % of wall)")


def main():
    # Full 40,960-byte reads are also logged at Warn; keep them off the terminal.
    logging.getLogger("ze_zidev_ivo").setLevel(logging.ERROR)
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=2.0, help="length of the paced stream")
    ap.add_argument("--serve", type=int)
    ap.add_argument("--paced", action="store_true")
    ap.add_argument("--fast", action="store_true")
    args = ap.parse_args()
    if args.serve is not None:
        asyncio.run(serve(args.serve, args.paced))
        return
    n_messages = int(PACED_SAMPLES_PER_S * args.seconds / 4)
    results = {}
    for paced in (True, False):
        title = (f"paced at {PACED_SAMPLES_PER_S:,} samples/s for {args.seconds:g} s" if paced
                 else "flat out")
        print(f"{title} ({n_messages * 4:,} samples of 32 channels):")
        for name, run in (("ze_zidev_ivo", run_ze), ("plain Python", run_plain)):
            results[paced, name] = r = measure(run, n_messages, paced)
            report(name, r)
    fast_ratio = results[False, "ze_zidev_ivo"]["rate"] / max(1.0, results[False, "plain Python"]["rate"])
    paced_cpu = results[True, "plain Python"]["cpu"] / max(1e-9, results[True, "ze_zidev_ivo"]["cpu"])
    print(f"flat out: ze_zidev_ivo delivers {fast_ratio:.1f}x the samples/s of plain Python (goal >= 5x)")
    print(f"paced: ze_zidev_ivo lost {results[True, 'ze_zidev_ivo']['lost']} samples (goal 0); "
          f"plain Python used {paced_cpu:.1f}x its CPU")


if __name__ == "__main__":
    main()
