"""Stream EEG from a cap over TCP: connect, read the device info, set 250 Hz and gain 24, stream for
a few seconds, summarise what arrived, check the electrodes' impedance, and plot a few channels
and the 32 impedance values.

    .venv/bin/python -P examples/tcp_stream.py HOST PORT [--seconds 3] [--rounds 2] [--png eeg.png]

scripts/demo runs it against the simulated cap on loopback.
"""
import argparse
import asyncio
import json
import math

import ze_zidev_ivo as ze

ec = ze.eeg_cap
PLOTTED_CHANNELS = (0, 1, 2, 3)


def msg_id_of(message):
    """The msgId of a parsed message's JSON form, e.g. {"Mcu2App": {"msgId": 5, ...}}."""
    for body in message.values():
        if isinstance(body, dict):
            return body.get("msgId", 0)
    return None


class Replies:
    """Collects the messages that the dispatch task hands to the msg_resp callback (it runs on a
    worker thread, so each message is passed to the event loop's thread)."""

    def __init__(self, loop):
        self.loop = loop
        self.by_id = {}
        self.changed = asyncio.Event()

    def __call__(self, text):
        self.loop.call_soon_threadsafe(self._add, json.loads(text))

    def _add(self, message):
        self.by_id.setdefault(msg_id_of(message), []).append(message)
        self.changed.set()

    async def wait(self, msg_id, timeout=5.0):
        async def until():
            while msg_id not in self.by_id:
                self.changed.clear()
                await self.changed.wait()
            return self.by_id[msg_id][0]
        return await asyncio.wait_for(until(), timeout)


def summarise(rows):
    seqs = [int(r[0]) for r in rows]
    gaps = sum(1 for a, b in zip(seqs, seqs[1:]) if b != a + 1)
    channels = list(zip(*(r[1:] for r in rows if len(r) == 33)))
    rms = [math.sqrt(sum(v * v for v in ch) / len(ch)) for ch in channels]
    return seqs, gaps, rms


async def impedance_check(client, rounds):
    """A loop lead-off check: the cap measures chip 1, 2, 3, 4, 1, ... one 250-sample window each
    and the module requests the next chip by itself. Returns the 32 values (kOhm) once chip 4 has
    been measured `rounds` times; the filters settle over the first round."""
    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    latest = {}

    def on_impedance(chip, values):  # on a worker thread: hand over to the event loop
        loop.call_soon_threadsafe(record, chip, values)

    def record(chip, values):
        latest["values"] = values
        latest[chip] = latest.get(chip, 0) + 1
        if latest.get(4, 0) >= rounds:
            done.set()

    ec.set_imp_data_callback(on_impedance)
    await client.start_leadoff_check(True, ec.LeadOffFreq.Ac31p2hz, ec.LeadOffCurrent.Cur6nA)
    try:
        await asyncio.wait_for(done.wait(), 10.0 * rounds)
    finally:
        await client.stop_leadoff_check()     # ends the loop and stops acquisition
    return latest["values"]


def plot(rows, png, fs, impedances):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = rows[-2 * fs:]  # the last two seconds
    t = [(r[0] - shown[0][0]) / fs for r in shown]
    n = len(PLOTTED_CHANNELS)
    fig, axes = plt.subplots(n + 1, 1, figsize=(9, 8), gridspec_kw={"height_ratios": [1] * n + [1.4]})
    for ax, ch in zip(axes, PLOTTED_CHANNELS):
        ax.plot(t, [r[1 + ch] for r in shown], linewidth=0.8)
        ax.set_ylabel(f"ch {ch} (µV)")
        ax.grid(True, alpha=0.3)
        ax.sharex(axes[0])
    axes[n - 1].set_xlabel("time (s)")
    bars = axes[n]
    bars.bar(range(len(impedances)), impedances, color=[f"C{ch // 8}" for ch in range(len(impedances))])
    bars.set_xticks(range(0, len(impedances), 8), [f"chip {c}" for c in range(1, 5)], ha="left")
    bars.set_ylabel("impedance (kΩ)")
    bars.grid(True, axis="y", alpha=0.3)
    fig.suptitle(f"EEG over TCP, {fs} Hz, gain 24; electrode impedance")
    fig.tight_layout()
    fig.savefig(png, dpi=100)


async def main(host, port, seconds, rounds, png):
    loop = asyncio.get_running_loop()
    replies = Replies(loop)
    ec.set_msg_resp_callback(replies)
    fs = 250
    ec.set_eeg_buffer_cfg(fs * (seconds + 2))
    ec.clear_eeg_buffer()

    parser = ze.MessageParser("cap-1", ze.MsgType.Zorven)
    await parser.start_message_stream()       # parsed messages now reach the buffers and msg_resp
    client = ze.PyTcpClient(host, port)
    await client.connect(parser)              # every byte from the cap now reaches the parser
    print(f"connected to {host} port {port}")

    info = await replies.wait(await client.get_device_info())
    device = info["Mcu2App"].get("deviceInfo", {})
    print("device:", ", ".join(f"{k} {v}" for k, v in device.items() if k != "mac"))

    config_id = await client.set_eeg_config(ec.EegSampleRate.SR_250Hz, ec.EegSignalGain.GAIN_24,
                                            ec.EegSignalSource.NORMAL)
    config = await replies.wait(config_id)
    print("eeg config:", json.dumps(config["Mcu2App"].get("eeg", {}).get("config", {})))

    await client.start_eeg_stream()
    await asyncio.sleep(seconds)
    await client.stop_eeg_stream()
    await asyncio.sleep(0.2)                  # let the last messages arrive

    rows = ec.get_eeg_buffer(fs * (seconds + 2), True)
    if not rows:
        raise SystemExit("no EEG samples arrived")
    seqs, gaps, rms = summarise(rows)
    print(f"samples received: {len(rows)} (sequence {seqs[0]}..{seqs[-1]}), sequence gaps: {gaps}")
    print("RMS per channel (µV):")
    for first in range(0, len(rms), 8):
        print("  " + "  ".join(f"{ch:2d}:{rms[ch]:6.2f}" for ch in range(first, min(first + 8, len(rms)))))

    impedances = await impedance_check(client, rounds)
    print(f"impedance (kΩ) after {rounds} round(s) of the four chips:")
    for chip in range(4):
        print(f"  chip {chip + 1}: " + " ".join(f"{v:6.1f}" for v in impedances[8 * chip:8 * chip + 8]))

    plot(rows, png, fs, impedances)
    print(f"plot of channels {', '.join(map(str, PLOTTED_CHANNELS))} and the impedances: {png}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=2, help="rounds of the four chips in the impedance check")
    ap.add_argument("--png", default="eeg.png")
    args = ap.parse_args()
    asyncio.run(main(args.host, args.port, args.seconds, args.rounds, args.png))
