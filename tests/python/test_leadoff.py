"""The lead-off check from Python: lead-off data through a MessageParser and its dispatch task to
the imp_data callback, checked against a numpy + scipy model of the computation."""

import logging
import subprocess
import sys
import textwrap
import threading

import pytest

import ze_zidev_ivo as ze

from datapath_helpers import WAIT_SECONDS, Responses, started_parser
from leadoff_signal import ImpedanceModel, amplitude_uv, packets
from zorven_witness import APP, MCU, frame, pb2

ec = ze.eeg_cap
DATA_LOGGER = "ze_zidev_ivo.eeg_cap.data"


class ImpData:
    """imp_data callback that keeps every (chip, values) call."""

    def __init__(self):
        self.calls = []
        self._cond = threading.Condition()

    def __call__(self, chip, values):
        with self._cond:
            self.calls.append((chip, values))
            self._cond.notify_all()

    def wait_for(self, n):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.calls) >= n, timeout=WAIT_SECONDS):
                raise AssertionError(f"timed out waiting for {n} imp_data calls; got {len(self.calls)}")
            return list(self.calls)


def lead_off_frames(chip, samples, first_seq):
    """Frames of four samples each (the last holds the rest), sequence numbers from first_seq."""
    out = []
    for i in range(0, len(samples), 4):
        msg = pb2().MainApp(msg_id=1)
        msg.eeg.data.lead_off_chip = chip
        for k, data in enumerate(samples[i:i + 4], start=1):
            sample = getattr(msg.eeg.data, f"sample_{k}")
            sample.timestamp = first_seq + i + k - 1
            sample.data = data
        out.append(frame(MCU, APP, msg.SerializeToString()))
    return out


class Feed:
    """One chip's lead-off signal, fed to a parser in windows."""

    def __init__(self, parser, chip, amplitudes, mains_uv=150.0):
        self.parser, self.chip, self.amplitudes, self.mains = parser, chip, amplitudes, mains_uv
        self.n = 0
        self.sent = []

    def packets(self, count, chip=None):
        ps = packets(self.n, count, self.amplitudes, self.mains)
        for f in lead_off_frames(self.chip if chip is None else chip, ps, self.n):
            self.parser.receive_data(f)
        self.n += count
        self.sent += ps
        return ps


@pytest.fixture
async def lead_off():
    """A started parser, banks at rest, empty chip windows; the imp_data slot left holding None."""
    responses = Responses()
    parser = await started_parser(responses)
    ec.set_env_noise_filter_cfg(ze.NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    ec.clear_imp_eeg_buffers()
    imp = ImpData()
    ec.set_imp_data_callback(imp)
    yield parser, responses, imp
    ec.set_imp_data_callback(None)


async def test_windows_match_the_scipy_model(lead_off):
    parser, responses, imp = lead_off
    impedances = [0.0, 5.0, 20.0, 45.0, 90.0, 150.0, 300.0, 2.5]
    feed = Feed(parser, 1, [amplitude_uv(z) for z in impedances] + [0.0] * 24)
    model = ImpedanceModel()
    feed.packets(249)
    responses.sync(parser)
    assert imp.calls == []
    feed.packets(1)
    for w in range(1, 6):
        if w > 1:
            feed.packets(250)
        calls = imp.wait_for(w)
        chip, values = calls[-1]
        assert type(chip) is int and chip == 1
        assert type(values) is list and len(values) == 32 and all(type(v) is float for v in values)
        expected = model.window(1, feed.sent[-250:])
        assert values[:8] == pytest.approx(expected, abs=1e-3)
    # Once the sections settled the values read back what the signal encodes (a window holds 31.25
    # cycles, so its RMS wobbles by a few tenths of a percent).
    assert imp.calls[4][1][:8] == pytest.approx(impedances, rel=0.01, abs=1.0)


async def test_data_of_other_chips_is_ignored(lead_off):
    parser, responses, imp = lead_off
    feed = Feed(parser, 1, [0.0] * 32, mains_uv=0.0)
    for chip in (2, 3, 4, 5, 255):
        feed.packets(250, chip=chip)
    responses.sync(parser)
    assert imp.calls == []
    feed.packets(250)
    assert imp.wait_for(1)[0][1][:8] == [-10.0] * 8


async def test_clear_imp_eeg_buffers_empties_the_window(lead_off):
    parser, responses, imp = lead_off
    feed = Feed(parser, 1, [0.0] * 32)
    feed.packets(200)
    responses.sync(parser)
    assert ec.clear_imp_eeg_buffers() is None
    feed.packets(249)
    responses.sync(parser)
    assert imp.calls == []
    feed.packets(1)
    imp.wait_for(1)
    with pytest.raises(TypeError):
        ec.clear_imp_eeg_buffers(1)


async def test_raising_and_none_callbacks_are_discarded(lead_off, caplog):
    parser, responses, imp = lead_off
    caplog.set_level(logging.DEBUG, logger="ze_zidev_ivo")
    feed = Feed(parser, 1, [0.0] * 32)
    raised = []

    def raising(chip, values):
        raised.append(chip)
        raise ValueError("callback failure")

    ec.set_imp_data_callback(raising)
    feed.packets(250)
    responses.sync(parser)
    ec.set_imp_data_callback(None)  # counts as set: calling it fails, silently
    feed.packets(250)
    responses.sync(parser)
    ec.set_imp_data_callback(imp)
    feed.packets(250)
    imp.wait_for(1)
    assert raised == [1]
    records = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == DATA_LOGGER]
    windows = [m for lvl, m in records if m.startswith("Chip1, offset:0, len: 250, seqNum from ")]
    assert windows == [f"Chip1, offset:0, len: 250, seqNum from {s} to {s + 249}" for s in (0, 250, 500)]
    assert [r for r in records if r[0] in ("ERROR", "WARNING")] == []


def test_interpreter_exit_during_the_callback():
    """The interpreter exits while a dispatch thread is inside the imp_data callback: the exit
    code survives and nothing hangs."""
    code = textwrap.dedent(
        """
        import asyncio, sys, threading, time
        sys.path[:0] = [%r]
        import ze_zidev_ivo as ze
        from leadoff_signal import packets
        from test_leadoff import lead_off_frames

        entered = threading.Event()

        def slow(chip, values):
            entered.set()
            time.sleep(0.5)

        ze.eeg_cap.set_imp_data_callback(slow)

        async def main():
            parser = ze.MessageParser("dev-1", ze.MsgType.Zorven)
            await parser.start_message_stream()
            for f in lead_off_frames(1, packets(0, 250, [100.0] * 32), 0):
                parser.receive_data(f)
            assert entered.wait(20)
            return parser

        keep = asyncio.run(main())
        sys.exit(7)
        """
        % str(__import__("pathlib").Path(__file__).parent)
    )
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 7, done.stderr
