"""The lead-off check from Python: lead-off data through a MessageParser and its dispatch task to
the imp_data callback, checked against a numpy + scipy model of the computation, and whole checks
(single chip and loop) started and stopped over TCP against the simulated cap."""

import asyncio
import logging
import re
import textwrap
import threading

import pytest

import ze_zidev_ivo as ze

from fixtures.common import eventually, free_port, run_python, wait_condition
from fixtures.datapath import WAIT_SECONDS, Responses, started_parser
from fixtures.leadoff_signal import PERIOD, ImpedanceModel, amplitude_uv, lead_off_frames, packets
from fixtures.sim_cap import SimCap, lead_off_table, pb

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
        wait_condition(self._cond, lambda: len(self.calls) >= n,
                       lambda: f"{n} imp_data calls; got {len(self.calls)}", WAIT_SECONDS)
        with self._cond:
            return list(self.calls)

    async def until(self, n):
        """The same without blocking the event loop (the simulated cap runs in it)."""
        await eventually(lambda: len(self.calls) >= n, f"{n} imp_data calls, got {len(self.calls)}",
                         WAIT_SECONDS)
        with self._cond:
            return list(self.calls)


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
        from fixtures.leadoff_signal import lead_off_frames, packets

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
    done = run_python(code)
    assert done.returncode == 7, done.stderr


# ---- whole checks over TCP against the simulated cap

FREQ = ec.LeadOffFreq.Ac31p2hz
CUR6NA = ec.LeadOffCurrent.Cur6nA


def lead_off_requests(cap):
    """(stop id, lead-off id, chip) of every lead-off command the cap received: each is a stop of
    acquisition immediately followed by the lead-off configuration."""
    out = []
    for before, req in zip(cap.requests, cap.requests[1:]):
        if req.eeg.HasField("lead_off"):
            assert before.eeg == pb.EegAcqRequest(enable=pb.BoolValue(value=False))
            assert req.eeg.enable.value and req.eeg.mode == 2
            lo = req.eeg.lead_off
            assert (lo.ac_freq, lo.current, lo.freq, lo.gain) == (3, 1, 0, 1)
            out.append((before.msg_id, req.msg_id, lo.chip))
    return out


@pytest.fixture
async def check(request):
    """A simulated cap (ten times the real rate, or as the test's param says), a parser and a
    client connected to it, banks at rest, and an imp_data collector in the slot."""
    rate = getattr(request, "param", 10.0)
    async with SimCap(rate_factor=rate) as cap:
        responses = Responses()
        parser = await started_parser(responses)
        client = ze.PyTcpClient(cap.host, cap.port)
        await client.connect(parser)
        ec.set_env_noise_filter_cfg(ze.NoiseTypes.FIFTY_AND_SIXTY, 250.0)
        imp = ImpData()
        ec.set_imp_data_callback(imp)
        yield cap, client, imp
        await client.stop_leadoff_check()


def windows_seen(caplog, chip):
    """(first, last) sequence numbers of every window of `chip` that the module computed."""
    out = []
    for r in caplog.records:
        m = re.fullmatch(rf"Chip{chip}, offset:{8 * (chip - 1)}, len: 250, seqNum from (\d+) to (\d+)", r.getMessage())
        if m:
            out.append((int(m.group(1)), int(m.group(2))))
    return out


async def test_single_chip_check(check, caplog):
    cap, client, imp = check
    caplog.set_level(logging.DEBUG, logger=DATA_LOGGER)
    msg_id = await client.start_leadoff_check(False, FREQ, CUR6NA)
    await cap.wait_requests(2)
    assert lead_off_requests(cap) == [(msg_id - 1, msg_id, 1)]
    calls = await imp.until(6)
    assert [chip for chip, _ in calls] == [1] * len(calls)
    # The values are what the model computes from the packets of each window (the cap's signal
    # at those sequence numbers); the other chips are zero since the start.
    model = ImpedanceModel()
    table = lead_off_table(1, 1, cap.impedances)
    for (first, last), (_, values) in zip(windows_seen(caplog, 1), calls[:6]):
        assert last - first == 249
        expected = model.window(1, [table[s % PERIOD] for s in range(first, last + 1)])
        assert values[:8] == pytest.approx(expected, abs=1e-3)
        assert values[8:] == [0.0] * 24
    # Settled, each electrode reads back about the impedance the cap encodes. With four samples per
    # message every window starts two packets after the last one ended (the newest 250 of 252
    # count), and that phase step costs the band-pass output some 7 %.
    assert [(v + 10.0) / (z + 10.0) for v, z in zip(calls[5][1][:8], cap.impedances)] == pytest.approx([0.93] * 8, abs=0.02)
    assert len(lead_off_requests(cap)) == 1
    stop_id = await client.stop_leadoff_check()
    requests = await cap.wait_requests(3)
    assert requests[-1].msg_id == stop_id and requests[-1].eeg == pb.EegAcqRequest(enable=pb.BoolValue(value=False))


async def test_loop_check_requests_every_chip_in_turn(check):
    cap, client, imp = check
    msg_id = await client.start_leadoff_check(True, FREQ, CUR6NA)
    calls = await imp.until(5)
    assert [chip for chip, _ in calls[:5]] == [1, 2, 3, 4, 1]
    for chip, values in calls[:4]:
        fresh = values[8 * (chip - 1):8 * chip]
        assert all(v > 0.0 for v in fresh), (chip, fresh)
        # Chips not measured yet since the start are still zero.
        assert values[8 * chip:] == [0.0] * (32 - 8 * chip)
    await eventually(lambda: len(lead_off_requests(cap)) >= 5, "the request for chip 1 again", WAIT_SECONDS)
    sent = lead_off_requests(cap)
    assert [chip for _, _, chip in sent[:5]] == [1, 2, 3, 4, 1]
    assert sent[0][:2] == (msg_id - 1, msg_id)
    # Each command takes its two ids in a row, later than the one before.
    assert all(b == a + 1 for a, b, _ in sent)
    assert all(later[0] > earlier[1] for earlier, later in zip(sent, sent[1:]))


async def test_loop_without_a_callback_requests_nothing(check, caplog):
    cap, client, imp = check
    caplog.set_level(logging.DEBUG, logger=DATA_LOGGER)
    await client.stop_leadoff_check()  # empties the slot
    await client.start_leadoff_check(True, FREQ, CUR6NA)
    # Chip 1 is computed once; then the module waits for chip 2, which nobody asked for.
    await eventually(lambda: cap.lead_off_messages_sent >= 200, "800 lead-off packets", WAIT_SECONDS)
    await asyncio.sleep(0.05)
    windows = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Chip")]
    assert [w.split(",")[0] for w in windows] == ["Chip1"]
    assert [chip for _, _, chip in lead_off_requests(cap)] == [1]
    assert imp.calls == []


@pytest.mark.parametrize("check", [2.0], indirect=True)
async def test_stop_then_a_late_window(check, caplog):
    cap, client, imp = check
    caplog.set_level(logging.DEBUG, logger=DATA_LOGGER)
    await client.start_leadoff_check(True, FREQ, CUR6NA)
    await imp.until(1)
    await eventually(lambda: len(lead_off_requests(cap)) == 2, "the request for chip 2", WAIT_SECONDS)
    await client.stop_leadoff_check()
    # Chip 2 data still on its way completes its window: computed, but no call and no request.
    late = await started_parser(Responses())
    for f in lead_off_frames(2, packets(0, 250, [amplitude_uv(50.0)] * 32), 0):
        late.receive_data(f)
    await eventually(lambda: any(r.getMessage().startswith("Chip2, offset:8") for r in caplog.records),
                     "the late chip 2 window", WAIT_SECONDS)
    await asyncio.sleep(0.05)
    assert [chip for chip, _ in imp.calls] == [1]
    assert [chip for _, _, chip in lead_off_requests(cap)] == [1, 2]


@pytest.mark.parametrize("check", [2.0], indirect=True)
async def test_start_again_after_a_loop_stopped_on_chip_3(check):
    cap, client, imp = check
    await client.start_leadoff_check(True, FREQ, CUR6NA)
    await imp.until(2)
    await client.stop_leadoff_check()
    assert [chip for chip, _ in imp.calls[:2]] == [1, 2]
    # The request for chip 3 was decided before the stop emptied the slot; it may reach the cap
    # after the stop.
    await eventually(lambda: len(lead_off_requests(cap)) >= 3, "the request for chip 3", WAIT_SECONDS)
    assert [chip for _, _, chip in lead_off_requests(cap)][:3] == [1, 2, 3]
    imp.calls.clear()
    ec.set_imp_data_callback(imp)
    msg_id = await client.start_leadoff_check(True, FREQ, CUR6NA)
    calls = await imp.until(1)
    assert calls[0][0] == 1
    assert calls[0][1][8:] == [0.0] * 24
    assert (msg_id - 1, msg_id, 1) in lead_off_requests(cap)


async def test_client_without_a_connection(check, caplog):
    cap, client, imp = check
    caplog.set_level(logging.DEBUG, logger=DATA_LOGGER)
    before = await client.get_device_info()
    idle = ze.PyTcpClient("127.0.0.1", free_port())
    failure = "^Failed to send command to TCP server: No active connection$"
    with pytest.raises(RuntimeError, match=failure):
        await idle.start_leadoff_check(True, FREQ, CUR6NA)
    with pytest.raises(RuntimeError, match=failure):
        await idle.stop_leadoff_check()
    # The two commands took their three ids all the same.
    assert await client.get_device_info() == before + 4
    # The start reset the state (chip 1 is under test) and the stop emptied the slot: a window is
    # computed and goes nowhere.
    parser = await started_parser(Responses())
    for f in lead_off_frames(1, packets(0, 250, [100.0] * 32), 0):
        parser.receive_data(f)
    await eventually(lambda: windows_seen(caplog, 1), "the chip 1 window", WAIT_SECONDS)
    await asyncio.sleep(0.05)
    assert imp.calls == []
    assert len(lead_off_requests(cap)) == 0
    with pytest.raises(TypeError):
        await idle.start_leadoff_check(1, FREQ, CUR6NA)
    with pytest.raises(TypeError):
        await idle.start_leadoff_check(False, 3, CUR6NA)
    with pytest.raises(TypeError):
        await idle.start_leadoff_check(False, FREQ, FREQ)


def test_interpreter_exit_during_a_loop_check():
    """Exit while a loop check runs against the simulated cap: next-chip send tasks and dispatch
    may be busy; the exit code survives."""
    code = textwrap.dedent(
        """
        import asyncio, sys, threading
        sys.path[:0] = [%r]
        import ze_zidev_ivo as ze
        from fixtures.sim_cap import SimCapThread

        seen = threading.Event()
        ze.eeg_cap.set_imp_data_callback(lambda chip, values: chip == 3 and seen.set())

        async def main(cap):
            parser = ze.MessageParser("dev-1", ze.MsgType.Zorven)
            await parser.start_message_stream()
            client = ze.PyTcpClient(cap.host, cap.port)
            await client.connect(parser)
            await client.start_leadoff_check(True, ze.eeg_cap.LeadOffFreq.Ac31p2hz,
                                             ze.eeg_cap.LeadOffCurrent.Cur6nA)
            assert await asyncio.to_thread(seen.wait, 20)
            return client

        cap = SimCapThread(fast=True).__enter__()
        keep = asyncio.run(main(cap))
        sys.exit(5)
        """
        % str(__import__("pathlib").Path(__file__).parent)
    )
    done = run_python(code)
    assert done.returncode == 5, done.stderr
