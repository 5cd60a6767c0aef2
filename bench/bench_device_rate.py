"""What streaming at a real device's rate costs: one EEG frame (four samples of 32 channels) every
2 ms, a 2 kHz cap, sent over loopback TCP from another process and received by ze_zidev_ivo (TCP
reader, parser copy, dispatch into the EEG buffer; several dispatch tasks are several parsers
connected to one client). The CPU of this process is taken with
getrusage over a quiet window while the Python thread sleeps, and per thread from
/proc/self/task/*/stat, so it shows which threads wake. Rows are drained after each window and
every sample sent in it must have arrived.

    .venv/bin/python -P bench/bench_device_rate.py [--seconds 10] [--rounds 3]

Goals: at most 1 % of one core with one dispatch task, at most 3 % with four.
"""
import argparse
import collections
import logging
import os
import pathlib
import resource
import socket
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))

from fixtures import sim_cap  # noqa: E402

FRAME_PERIOD_S = 0.002
GAIN = 7
SAMPLES_PER_FRAME = 4
CLK_TCK = os.sysconf("SC_CLK_TCK")


# ---- the sender (its own process): waits for one connection, then a frame every 2 ms

def serve(seconds):
    n = int(seconds / FRAME_PERIOD_S)
    frames = [sim_cap.frame(sim_cap.eeg_payload(m * SAMPLES_PER_FRAME, 4, GAIN)) for m in range(n)]
    server = socket.create_server(("127.0.0.1", 0))
    print(server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    start = time.monotonic()
    for k, f in enumerate(frames):
        delay = start + k * FRAME_PERIOD_S - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        conn.sendall(f)
    time.sleep(0.5)
    conn.close()


# ---- the receiver

def thread_ticks():
    """CPU ticks (user + system) of every thread of this process, by thread id."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[tid] = int(fields[11]) + int(fields[12])
    return out


def process_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def drain(ec):
    rows = ec.get_eeg_buffer(10**9, True)
    return [int(r[0]) for r in rows]


def run(dispatch_tasks, seconds, rounds):
    import asyncio

    import ze_zidev_ivo as ze
    ec = ze.eeg_cap
    warmup = 1.0
    total = warmup + rounds * (seconds + 0.2) + 1.0
    sender = subprocess.Popen([sys.executable, "-P", __file__, "--serve", str(total)],
                              stdout=subprocess.PIPE, text=True)
    port = int(sender.stdout.readline())
    ec.set_eeg_buffer_cfg(10**7)
    ec.clear_eeg_buffer()
    # A channel has one dispatch task: several tasks need several parsers on one client, each of
    # which it feeds every message.
    parsers = [ze.MessageParser(f"bench-{k}", ze.MsgType.Zorven) for k in range(dispatch_tasks)]
    client = ze.PyTcpClient("127.0.0.1", port)

    async def start():
        for parser in parsers:
            await parser.start_message_stream()
            await client.connect(parser)

    asyncio.run(start())
    time.sleep(warmup)
    drain(ec)
    shares, per_thread, seen = [], [], collections.Counter()
    for _ in range(rounds):
        t0, c0, k0 = time.monotonic(), process_cpu(), thread_ticks()
        time.sleep(seconds)
        t1, c1, k1 = time.monotonic(), process_cpu(), thread_ticks()
        seqs = drain(ec)
        seen.update(seqs)
        # Every frame sent in the window arrived (once per dispatch task).
        frames_expected = (t1 - t0) / FRAME_PERIOD_S
        got = len(seqs) / dispatch_tasks / SAMPLES_PER_FRAME
        assert got >= 0.97 * frames_expected, f"{got:.0f} frames of about {frames_expected:.0f} arrived"
        shares.append(100.0 * (c1 - c0) / (t1 - t0))
        per_thread.append({tid: 100.0 * (k1[tid] - k0.get(tid, 0)) / CLK_TCK / (t1 - t0)
                           for tid in k1})
    sender.wait(timeout=total + 10)
    time.sleep(0.2)
    seen.update(drain(ec))
    # Nothing lost from the first sample of the measured stream to the last one sent: each
    # sequence number once per dispatch task (the tasks may straddle the first drain).
    first, last = min(seen) + 64, max(seen)
    assert last == int(total / FRAME_PERIOD_S) * SAMPLES_PER_FRAME - 1, f"the stream ended at {last}"
    missing = [s for s in range(first, last + 1) if seen[s] != dispatch_tasks]
    assert not missing, f"{len(missing)} samples lost or repeated, first {missing[:5]}"
    del client, parsers
    return shares, per_thread


def main():
    logging.getLogger("ze_zidev_ivo").setLevel(logging.ERROR)
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10.0, help="length of one measured window")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tasks", type=int, default=0, help="only this many dispatch tasks (1 and 4 otherwise)")
    ap.add_argument("--serve", type=float)
    args = ap.parse_args()
    if args.serve is not None:
        serve(args.serve)
        return
    if args.tasks == 0:
        # One process per configuration: the run-time and the buffers start fresh.
        for tasks, goal in ((1, 1.0), (4, 3.0)):
            subprocess.run([sys.executable, "-P", __file__, "--seconds", str(args.seconds), "--rounds",
                            str(args.rounds), "--tasks", str(tasks), "--goal", str(goal)], check=True)
        return
    shares, per_thread = run(args.tasks, args.seconds, args.rounds)
    goal = {1: 1.0, 4: 3.0}.get(args.tasks)
    print(f"one frame every 2 ms, {args.tasks} dispatch task(s), {args.rounds} windows of {args.seconds:g} s:")
    print(f"  process CPU: min {min(shares):.2f} %, median {statistics.median(shares):.2f} %, "
          f"max {max(shares):.2f} % of one core" + (f" (goal <= {goal:g} %)" if goal else ""))
    busy = sorted(per_thread[-1].items(), key=lambda kv: -kv[1])
    print("  threads of the last window (% of one core): " +
          ", ".join(f"{tid}: {share:.2f}" for tid, share in busy if share > 0) or "none measurable")


if __name__ == "__main__":
    if "--goal" in sys.argv:
        i = sys.argv.index("--goal")
        del sys.argv[i:i + 2]
    main()
