"""Sustained EEG streaming over TCP: the simulated cap's frames (32 channels, four samples per
message, its EEG configuration first) sent from a separate process, received by ze_zidev_ivo (TCP
reader, parser copy, dispatch, EEG buffer drained from Python with get_eeg_buffer) and by a
plain-Python asyncio client doing the same work as a user would write it (frames found with
bytes.find and checked with crcmod, payloads decoded with protobuf's C++ backend, the samples of
each read decoded to microvolts with numpy and kept in a bounded buffer). Both run in this
process, one after the other, against the same frames.

    .venv/bin/python -P bench/bench_tcp_stream.py [--seconds 2] [--rounds 3] [--rate 1000000]

Two scenarios: paced at 1,000,000 samples/s (500 times a 2 kHz x 32-channel device), and flat out,
each stream as long as the paced one. Every round counts the samples delivered and their sequence
gaps, and checks the microvolts of the last sample of every batch (a read, a get_eeg_buffer call)
against the cap's known signal, after the round. A round that lost samples reports the loss as
its result, never a rate; the spread (min, median, max) and the ratios are given only over rounds
that delivered everything.
"""
import argparse
import asyncio
import logging
import pathlib
import subprocess
import sys
import time

import numpy as np

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))

from fixtures import sim_cap  # noqa: E402
from fixtures.frames import APP, MAGIC, MCU, FrameReader, crc16_modbus as CRC16, frame  # noqa: E402
from fixtures.timing import ratio, spread  # noqa: E402

FREQ = 4             # EegSampleRate SR_2000Hz
FS = sim_cap.EEG_RATES[FREQ]
GAIN = 7             # GAIN_24
PACED_SAMPLES_PER_S = 1_000_000
SLICE_S = 0.005
# get_eeg_buffer copies the newest rows and its clean empties the whole buffer: the only
# in-order drain without loss takes everything at each call.
BUFFER_LEN = 200_000
IDLE_S = 2.0         # a client that received nothing for this long has all it will get
LIMIT_S = 120.0      # no round takes longer
CHANNELS = np.array([g for g in range(36) if g % 9], dtype=np.intp)


def eeg_frames(n_messages):
    """The cap's EEG configuration, then n consecutive EEG messages (sequence numbers from 0)."""
    config = sim_cap.pb.MainApp()
    config.eeg.config.freq = FREQ
    config.eeg.config.gain = GAIN
    return [frame(config.SerializeToString())] + [
        frame(sim_cap.eeg_payload(m * 4, FREQ, GAIN)) for m in range(n_messages)]


def expected_uv(seq):
    counts = np.array(sim_cap.expected_counts(seq, FS, GAIN), dtype=np.float64)
    return ((counts * (9.0 / sim_cap.GAIN_FACTORS[GAIN])) / 16777216.0) * 1e6


# ---- the sender (its own process, so that it shares no interpreter lock with the clients)

async def serve(n_messages, paced, connections):
    frames = eeg_frames(n_messages)
    blob = b"".join(frames)
    per_slice = max(1, int(PACED_SAMPLES_PER_S / 4 * SLICE_S))
    served = 0
    done = asyncio.Event()

    async def connection(reader, writer):
        nonlocal served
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
            writer.write(frames[0])
            for k in range(1, n_messages + 1, per_slice):
                writer.write(b"".join(frames[k:k + per_slice]))
                await writer.drain()
                await asyncio.sleep(max(0.0, start + (k - 1 + per_slice) / (PACED_SAMPLES_PER_S / 4) - loop.time()))
        else:
            writer.write(blob)
            await writer.drain()
        # Everything written reaches the client before the close.
        writer.close()
        await writer.wait_closed()
        served += 1
        if served == connections:
            done.set()

    server = await asyncio.start_server(connection, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await done.wait()
    server.close()


class Sender:
    """Serves `connections` clients one after the other, each the same stream."""

    def __init__(self, n_messages, paced, connections):
        self.proc = subprocess.Popen([sys.executable, "-P", __file__, "--serve", str(n_messages),
                                      "--connections", str(connections), "--rate", str(PACED_SAMPLES_PER_S),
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
        self.kept = []  # the last row of each batch, checked after the round

    def add_run(self, seqs, last_row):
        """A batch of consecutive sequence numbers is one comparison; a break is one gap each."""
        first, last = int(seqs[0]), int(seqs[-1])
        if self.first_t is None:
            self.first_t = time.perf_counter()
        if last - first + 1 != len(seqs):
            for s in seqs:
                s = int(s)
                self.gaps += s != self.last + 1
                self.last = s
        else:
            self.gaps += first != self.last + 1
            self.last = last
        self.received += len(seqs)
        self.last_t = time.perf_counter()
        self.kept.append(last_row)

    def complete(self):
        return self.received >= self.expected


async def run_ze(port, expected):
    import ze_zidev_ivo as ze
    ec = ze.eeg_cap
    ec.set_eeg_buffer_cfg(BUFFER_LEN)
    ec.clear_eeg_buffer()
    tally = Tally(expected)
    parser = ze.MessageParser("bench", ze.MsgType.Zorven)
    await parser.start_message_stream()
    client = ze.PyTcpClient("127.0.0.1", port)
    await client.connect(parser)
    await client.start_eeg_stream()
    start = last_progress = time.perf_counter()
    while not tally.complete():
        rows = ec.get_eeg_buffer(BUFFER_LEN, True)
        now = time.perf_counter()
        if rows:
            tally.add_run([r[0] for r in rows], rows[-1])
            last_progress = now
        elif now - last_progress > IDLE_S:
            break
        if now - start > LIMIT_S:
            raise RuntimeError(f"ze_zidev_ivo round still running after {LIMIT_S} s")
        await asyncio.sleep(0.005)
    return tally, client


class RingBuffer:
    """The last `rows` samples as (sequence number, 32 microvolts), in one numpy array."""

    def __init__(self, rows):
        self.data = np.empty((rows, 33))
        self.end = 0

    def extend(self, block):
        n = len(block)
        if n >= len(self.data):
            self.data[:] = block[-len(self.data):]
            self.end = 0
            return
        i = self.end % len(self.data)
        head = min(n, len(self.data) - i)
        self.data[i:i + head] = block[:head]
        self.data[:n - head] = block[head:]
        self.end = i + n


async def run_plain(port, expected):
    pb = sim_cap.pb
    tally = Tally(expected)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    start = pb.AppMain(msg_id=1)
    start.eeg.enable.value = True
    start.eeg.mode = 1
    writer.write(frame(start.SerializeToString(), APP, MCU))
    await writer.drain()
    buffer = RingBuffer(BUFFER_LEN)
    pending = b""
    factor = 6.0
    from_string = pb.MainApp.FromString

    def consume(data):
        nonlocal pending, factor
        buf = pending + data
        view = memoryview(buf)
        find = buf.find
        stamps = []
        raw = []
        pos = 0
        while True:
            i = find(MAGIC, pos)
            if i < 0 or len(buf) - i < 11:
                break
            end = i + 11 + (buf[i + 6] | buf[i + 7] << 8) + 2
            if end > len(buf):
                pos = i
                break
            if CRC16(view[i:end - 2]) != (buf[end - 2] | buf[end - 1] << 8):
                pos = i + 1
                continue
            eeg = from_string(view[i + 11:end - 2]).eeg
            pos = end
            if eeg.HasField("config"):
                factor = float(sim_cap.GAIN_FACTORS.get(eeg.config.gain, 6))
            if eeg.HasField("data"):
                d = eeg.data
                for s in (d.sample_1, d.sample_2, d.sample_3, d.sample_4):
                    stamps.append(s.timestamp)
                    raw.append(s.data)
        pending = buf[pos:] if pos < len(buf) else b""
        if not raw:
            return
        groups = np.frombuffer(b"".join(raw), dtype=np.uint8).reshape(len(raw), 36, 3).astype(np.int32)
        counts = (groups[:, :, 0] << 16) | (groups[:, :, 1] << 8) | groups[:, :, 2]
        counts = np.where(counts >= 1 << 23, counts - (1 << 24), counts)[:, CHANNELS]
        block = np.empty((len(raw), 33))
        block[:, 0] = stamps
        block[:, 1:] = ((counts.astype(np.float64) * (9.0 / factor)) / 16777216.0) * 1e6
        buffer.extend(block)
        tally.add_run(stamps, block[-1].tolist())

    async with asyncio.timeout(LIMIT_S):
        while data := await reader.read(1 << 16):
            consume(data)
    writer.close()
    await writer.wait_closed()
    return tally, None


def check_values(tally):
    """The microvolts of every kept row are the cap's signal at that sequence number."""
    for row in tally.kept:
        ours = np.asarray(row[1:])
        ref = expected_uv(int(row[0]))
        assert np.allclose(ours, ref, rtol=1e-12, atol=1e-9), f"sample {int(row[0])}: wrong microvolts"
    return len(tally.kept)


def measure(client_run, port, n_messages):
    cpu0, wall0 = time.process_time(), time.perf_counter()
    tally, keep = asyncio.run(client_run(port, n_messages * 4))
    cpu = time.process_time() - cpu0
    wall = time.perf_counter() - wall0
    del keep  # the client object is dropped once its loop is gone
    checked = check_values(tally)
    span = (tally.last_t or wall0) - (tally.first_t or wall0)
    return dict(expected=n_messages * 4, received=tally.received, lost=n_messages * 4 - tally.received,
                gaps=tally.gaps, checked=checked, span=span, cpu=cpu, cpu_share=cpu / wall)


def report_round(k, name, r, paced):
    head = f"    round {k}  {name:<12}"
    if r["lost"] or r["gaps"]:
        print(f"{head} LOST {r['lost']:,} of {r['expected']:,} samples ({r['gaps']} gaps)"
              f"  CPU {r['cpu']:6.2f} s")
        return
    rate = (f"  over {r['span']:.2f} s (the stream lasts {r['expected'] / PACED_SAMPLES_PER_S:.2f} s)" if paced
            else f"  {r['received'] / r['span']:>12,.0f} samples/s")
    print(f"{head} {r['received']:,} samples, none lost, {r['checked']} rows checked{rate}"
          f"  CPU {r['cpu']:6.2f} s ({100 * r['cpu_share']:5.1f} % of wall)")


def summary(name, rs, paced):
    """Over complete rounds only: the times per sample (flat out) and the CPU seconds."""
    lossy = [r for r in rs if r["lost"] or r["gaps"]]
    if lossy:
        lo, mid, hi = spread([r["lost"] for r in lossy])
        print(f"  {name:<12} lost samples in {len(lossy)} of {len(rs)} rounds: lost min {lo:,}"
              f"  median {mid:,.0f}  max {hi:,} of {rs[0]['expected']:,}")
        return None
    cpu = spread([r["cpu"] for r in rs])
    text = f"  {name:<12} every sample in every round; CPU min {cpu[0]:.2f}  median {cpu[1]:.2f}  max {cpu[2]:.2f} s"
    if not paced:
        lo, mid, hi = spread([r["received"] / r["span"] for r in rs])
        text += f"; min {lo:,.0f}  median {mid:,.0f}  max {hi:,.0f} samples/s"
    print(text)
    return rs


def main():
    global PACED_SAMPLES_PER_S
    # Full 40,960-byte reads are also logged at Warn; keep them off the terminal.
    logging.getLogger("ze_zidev_ivo").setLevel(logging.ERROR)
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=2.0, help="length of the paced stream")
    ap.add_argument("--rounds", type=int, default=3, help="rounds per client and scenario")
    ap.add_argument("--rate", type=int, default=PACED_SAMPLES_PER_S, help="samples/s of the paced stream")
    ap.add_argument("--serve", type=int)
    ap.add_argument("--connections", type=int, default=1)
    ap.add_argument("--paced", action="store_true")
    ap.add_argument("--fast", action="store_true")
    args = ap.parse_args()
    PACED_SAMPLES_PER_S = args.rate
    if args.serve is not None:
        asyncio.run(serve(args.serve, args.paced, args.connections))
        return
    n_messages = int(PACED_SAMPLES_PER_S * args.seconds / 4)
    clients = (("ze_zidev_ivo", run_ze), ("plain Python", run_plain))
    for paced in (True, False):
        title = (f"paced at {PACED_SAMPLES_PER_S:,} samples/s for {args.seconds:g} s" if paced
                 else "flat out")
        print(f"{title} ({n_messages * 4:,} samples of 32 channels, {args.rounds} rounds each):")
        sender = Sender(n_messages, paced, args.rounds * len(clients))
        results = {name: [] for name, _ in clients}
        try:
            for k in range(1, args.rounds + 1):
                for name, run in clients:  # interleaved, so that both see the same machine load
                    results[name].append(r := measure(run, sender.port, n_messages))
                    report_round(k, name, r, paced)
        finally:
            sender.close()
        complete = {name: summary(name, results[name], paced) for name, _ in clients}
        ze, plain = complete["ze_zidev_ivo"], complete["plain Python"]
        if ze is None or plain is None:
            print("  no ratio: " + " and ".join(n for n, c in complete.items() if c is None) + " lost samples")
        elif paced:
            print(f"  ratio of median CPU seconds, plain Python / ze_zidev_ivo: "
                  f"{ratio([r['cpu'] for r in plain], [r['cpu'] for r in ze]):.2f}")
        else:
            print(f"  ratio of median samples/s, ze_zidev_ivo / plain Python: "
                  f"{ratio([r['span'] for r in plain], [r['span'] for r in ze]):.2f}")


if __name__ == "__main__":
    main()
