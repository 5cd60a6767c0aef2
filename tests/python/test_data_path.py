"""The data path end to end: frames fed to a MessageParser, the dispatch task, the EEG and IMU
buffers and the msg_resp callback, checked against python3-protobuf and numpy."""

import asyncio
import logging
import random
import time

import numpy as np
import pytest


import ze_zidev_ivo as ze

from fixtures.datapath import WAIT_SECONDS, Responses, reset_stores, started_parser  # noqa: E402
from fixtures.witness import (  # noqa: E402
    APP,
    MCU,
    DataPathModel,
    chunks,
    frame,
    frame_of,
    microvolts,
    pb2,
    random_message,
    same_json,
)

ec = ze.eeg_cap
DATA_LOGGER = "ze_zidev_ivo.eeg_cap.data"


def eeg_message(stamps, data=None, config=None, lead_off_chip=0):
    """A MainApp with EEG samples (timestamps; None leaves the sample out)."""
    msg = pb2().MainApp(msg_id=1)
    msg.eeg.SetInParent()
    if config is not None:
        msg.eeg.config.SetInParent()
        msg.eeg.config.freq, msg.eeg.config.gain, msg.eeg.config.source = config
    if stamps is not None:
        msg.eeg.data.SetInParent()
        msg.eeg.data.lead_off_chip = lead_off_chip
        for i, s in enumerate(stamps, start=1):
            if s is not None:
                sample = getattr(msg.eeg.data, f"sample_{i}")
                sample.timestamp = s
                sample.data = data if data is not None else bytes(range(108))
    return frame(msg.SerializeToString(), MCU, APP)


def imu_message(timestamp, vectors):
    msg = pb2().MainApp()
    msg.imu.data.SetInParent()
    msg.imu.data.timestamp = timestamp
    for name, xyz in vectors.items():
        v = getattr(msg.imu.data, name)
        v.SetInParent()
        v.cord_x, v.cord_y, v.cord_z = xyz
    return frame(msg.SerializeToString(), MCU, APP)


async def reset_config(parser, responses):
    parser.receive_data(eeg_message(None, config=(0, 0, 0)))
    responses.sync(parser)
    responses.items.clear()
    reset_stores()


def wait_for_eeg_row(seq):
    """Polls the EEG buffer (bounded) until a row with this sequence number has been stored."""
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if any(row[0] == seq for row in ec.get_eeg_buffer(1 << 20, True)):
            return
        time.sleep(0.002)
    raise AssertionError(f"EEG row {seq} never stored")


def data_records(caplog, received=False):
    """The data path's records; those of received messages (the sync markers among them) only
    when asked for."""
    records = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == DATA_LOGGER]
    return [r for r in records if received or not r[1].startswith("Received message: ")]


@pytest.mark.parametrize("seed", [1, 2, 3])
async def test_random_messages_match_witness(seed):
    rng = random.Random(seed)
    responses = Responses()
    parser = await started_parser(responses)
    await reset_config(parser, responses)
    ec.set_eeg_buffer_cfg(100000)
    ec.set_imu_buffer_cfg(100000)

    model = DataPathModel()
    state = {"seq": rng.randrange(1 << 32)}
    stream = bytearray()
    for _ in range(600):
        variant, msg = random_message(rng, state)
        model.feed(variant, msg)
        stream += frame_of(variant, msg)
    for chunk in chunks(bytes(stream), rng):
        parser.receive_data(chunk)
    responses.sync(parser)

    assert len(responses.items) == len(model.responses)
    for ours, theirs in zip(responses.items, model.responses):
        assert same_json(ours, theirs), (ours, theirs)

    rows = ec.get_eeg_buffer(1 << 40, True)
    expected = model.eeg_rows()
    assert len(rows) == len(expected)
    for got, want in zip(rows, expected):
        assert got == want
    imu = ec.get_imu_buffer(1 << 40, True)
    assert imu == [[float(x) for x in row] for row in model.imu]
    assert all(type(v) is float for row in imu + rows for v in row)


async def test_continuity_records(caplog):
    caplog.set_level(logging.DEBUG, logger=DATA_LOGGER)
    responses = Responses()
    parser = await started_parser(responses)
    await reset_config(parser, responses)
    cases = [
        ([[5, 9, 2, 100]], []),
        ([[996, 997, 998, 999], [1000]], [("INFO", "EEG SeqNum: 1000")]),
        ([[998, 999], [1002]], [("WARNING", "EEG SeqNum not continuous: 999 -> 1002")]),
        ([[4294967295], [0]], [("INFO", "EEG SeqNum: 0")]),
        ([[1, 2, 3, 4], [5, 6, 7, 8]], []),
        ([[1, 2, 30, 31], [32]], []),
    ]
    for messages, records in cases:
        ec.clear_eeg_buffer()
        caplog.clear()
        for stamps in messages:
            parser.receive_data(eeg_message(stamps))
        responses.sync(parser)
        assert data_records(caplog) == records, messages
        # A break is stored all the same.
        seqs = [row[0] for row in ec.get_eeg_buffer(100, True)]
        assert seqs == [float(s) for m in messages for s in m]


async def test_limits_and_selection():
    responses = Responses()
    parser = await started_parser(responses)
    await reset_config(parser, responses)

    ec.set_eeg_buffer_cfg(3)
    parser.receive_data(eeg_message([1, 2, 3, 4]))
    responses.sync(parser)
    assert [r[0] for r in ec.get_eeg_buffer(10, True)] == [2.0, 3.0, 4.0]

    ec.set_eeg_buffer_cfg(0)
    parser.receive_data(eeg_message([1, 2, 3, 4]))
    responses.sync(parser)
    assert ec.get_eeg_buffer(10, True) == []

    ec.set_eeg_buffer_cfg(1000)
    parser.receive_data(eeg_message([1, 2, 3, 4]) + eeg_message([5]))
    responses.sync(parser)
    assert [r[0] for r in ec.get_eeg_buffer(2, False)] == [4.0, 5.0]
    assert [r[0] for r in ec.get_eeg_buffer(2, False)] == [2.0, 3.0]
    assert [r[0] for r in ec.get_eeg_buffer(2, False)] == [1.0]
    assert ec.get_eeg_buffer(2, False) == []

    parser.receive_data(eeg_message([1, 2, 3]))
    responses.sync(parser)
    assert ec.get_eeg_buffer(0, True) == []
    assert ec.get_eeg_buffer(10, True) == []

    # Rows decode with the stored gain; no configuration yet means factor 6.
    packet = bytes(random.Random(5).randbytes(108))
    parser.receive_data(eeg_message([7], data=packet))
    responses.sync(parser)
    assert ec.get_eeg_buffer(1, True) == [[7.0] + microvolts(packet, 0)]
    # A packet of the wrong length is kept and reads as the sequence number alone.
    parser.receive_data(eeg_message([8], data=b"\x01" * 30))
    responses.sync(parser)
    assert ec.get_eeg_buffer(1, True) == [[8.0]]


async def test_config_change_empties_buffer(caplog):
    caplog.set_level(logging.INFO, logger=DATA_LOGGER)
    responses = Responses()
    parser = await started_parser(responses)
    await reset_config(parser, responses)
    packet = bytes(random.Random(9).randbytes(108))

    parser.receive_data(eeg_message([1, 2], data=packet))
    # A reply with a configuration and no data updates it and reaches msg_resp.
    parser.receive_data(eeg_message(None, config=(1, 7, 1)))
    responses.sync(parser)
    assert ec.get_eeg_buffer(10, False) == []
    assert responses.items == [
        {"Mcu2App": {"msgId": 1, "eeg": {"config": {"freq": "EEG_SR_250Hz", "gain": "EEG_GAIN_24", "source": "NORMAL"}}}}
    ]
    assert ("INFO", 'Updated eeg config: "{\\"freq\\":\\"EEG_SR_250Hz\\",\\"gain\\":\\"EEG_GAIN_24\\",\\"source\\":\\"NORMAL\\"}"') in data_records(caplog)

    # The same configuration again leaves the buffer alone.
    parser.receive_data(eeg_message([3, 4], data=packet))
    parser.receive_data(eeg_message([5], data=packet, config=(1, 7, 1)))
    responses.sync(parser)
    rows = ec.get_eeg_buffer(10, False)
    assert [r[0] for r in rows] == [3.0, 4.0, 5.0]
    assert rows[0][1:] == microvolts(packet, 7)

    # A different source alone empties it; the samples of that message start the new buffer.
    parser.receive_data(eeg_message([6, 7], data=packet, config=(1, 7, 2)))
    responses.sync(parser)
    assert [r[0] for r in ec.get_eeg_buffer(10, True)] == [6.0, 7.0]
    # Sample data does not reach msg_resp.
    assert len(responses.items) == 1


async def test_imu_rows():
    responses = Responses()
    parser = await started_parser(responses)
    await reset_config(parser, responses)
    f32 = lambda x: float(np.float32(x))  # noqa: E731
    cases = [
        (16777217, {}, [16777216.0]),
        (7, {"gyro": (0.1, 0.2, 0.3)}, [7.0, f32(0.1), f32(0.2), f32(0.3)]),
        (8, {"accel": (1, 2, 3), "mag": (-4, 5e-7, 6)}, [8.0, 1.0, 2.0, 3.0, -4.0, f32(5e-7), 6.0]),
        (4294967295, {"accel": (1, 2, 3), "gyro": (4, 5, 6), "mag": (7, 8, 9)},
         [4294967296.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0]),
    ]
    for ts, vectors, _ in cases:
        parser.receive_data(imu_message(ts, vectors))
    # A MainApp with eeg (no data) and imu data goes to msg_resp whole; the IMU buffer is untouched.
    msg = pb2().MainApp(msg_id=3)
    msg.eeg.mode = 1
    msg.imu.data.timestamp = 5
    parser.receive_data(frame(msg.SerializeToString(), MCU, APP))
    responses.sync(parser)
    assert ec.get_imu_buffer(100, False) == [row for _, _, row in cases]
    assert responses.items == [{"Mcu2App": {"msgId": 3, "eeg": {"mode": "EEG_MODE_NORMAL"}, "imu": {"data": {"timestamp": 5}}}}]

    ec.set_imu_buffer_cfg(3)
    for ts in range(5):
        parser.receive_data(imu_message(ts, {}))
    responses.sync(parser)
    assert ec.get_imu_buffer(1, False) == [[4.0]]
    assert ec.get_imu_buffer(100, True) == [[2.0], [3.0]]
    assert ec.get_imu_buffer(100, True) == []
    ec.set_imu_buffer_cfg(0)
    parser.receive_data(imu_message(1, {}))
    responses.sync(parser)
    assert ec.get_imu_buffer(100, True) == []


async def start_again(parser, how):
    """A second start_message_stream on a parser whose stream runs, or one retried after the first
    call was given up."""
    if how == "awaited twice":
        assert await parser.start_message_stream() == ()
        assert await parser.start_message_stream() == ()
    elif how == "together":
        assert await asyncio.gather(parser.start_message_stream(), parser.start_message_stream()) == [(), ()]
    elif how == "cancelled, retried":
        first = parser.start_message_stream()
        first.cancel()
        assert await parser.start_message_stream() == ()
    elif how == "timed out, retried":
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(parser.start_message_stream(), 0)
        assert await parser.start_message_stream() == ()


@pytest.mark.parametrize("how", ["awaited twice", "together", "cancelled, retried", "timed out, retried"])
async def test_repeated_start_dispatches_once(caplog, how):
    """A channel has one dispatch task however often its stream is started: every sample is
    stored once and every reply delivered once."""
    caplog.set_level(logging.INFO, logger=DATA_LOGGER)
    responses = Responses()
    parser = ze.MessageParser("dev-1", ze.MsgType.Zorven)
    ec.set_msg_resp_callback(responses)
    await start_again(parser, how)
    assert await parser.start_message_stream() == ()  # and once more, with the task running
    await reset_config(parser, responses)
    caplog.clear()
    parser.receive_data(eeg_message([10, 11, 12, 13]))
    parser.receive_data(frame(pb2().AppMain(msg_id=77).SerializeToString(), APP, MCU))
    parser.receive_data(eeg_message([14, 15, 16, 17]))
    responses.sync(parser)
    await asyncio.sleep(0.2)  # room for a surplus task's deliveries
    assert [r[0] for r in ec.get_eeg_buffer(100, True)] == [float(s) for s in range(10, 18)]
    assert responses.items == [{"App2Mcu": {"msgId": 77}}]
    received = [m for lvl, m in data_records(caplog, received=True) if m.startswith("Received message: App2Mcu(AppMain")]
    assert len(received) == 1
    assert not [m for lvl, m in data_records(caplog) if lvl == "WARNING"]


async def test_json_failure_and_raising_callback_keep_the_task_going(caplog):
    caplog.set_level(logging.ERROR, logger=DATA_LOGGER)
    responses = Responses()
    parser = await started_parser(responses)
    await reset_config(parser, responses)
    caplog.clear()

    bad = pb2().MainApp(msg_id=4)
    bad.eeg.mode = 7  # no name: its JSON form fails
    parser.receive_data(frame(bad.SerializeToString(), MCU, APP))
    parser.receive_data(frame(pb2().MainApp(msg_id=5).SerializeToString(), MCU, APP))
    responses.sync(parser)
    assert responses.items == [{"Mcu2App": {"msgId": 5}}]
    errors = [m for lvl, m in data_records(caplog) if lvl == "ERROR"]
    assert len(errors) == 1 and "Invalid variant 7" in errors[0]

    raised = Responses()

    def raising(text):
        raised(text)
        raise ValueError("callback failure")

    ec.set_msg_resp_callback(raising)
    parser.receive_data(frame(pb2().MainApp(msg_id=6).SerializeToString(), MCU, APP))
    parser.receive_data(frame(pb2().MainApp(msg_id=7).SerializeToString(), MCU, APP))
    raised.wait_until(lambda items: len(items) == 2, "two raising calls")
    ec.set_msg_resp_callback(responses)
    responses.sync(parser)
    assert raised.items == [{"Mcu2App": {"msgId": 6}}, {"Mcu2App": {"msgId": 7}}]

    # A callback that swaps itself out: the next message goes to the new one.
    second = Responses()

    def swapping(text):
        ec.set_msg_resp_callback(second)

    ec.set_msg_resp_callback(swapping)
    parser.receive_data(frame(pb2().MainApp(msg_id=8).SerializeToString(), MCU, APP))
    second.sync(parser)
    # None counts as set: calling it fails and is discarded.
    ec.set_msg_resp_callback(None)
    parser.receive_data(frame(pb2().MainApp(msg_id=9).SerializeToString(), MCU, APP))
    parser.receive_data(eeg_message([4321]))
    wait_for_eeg_row(4321)
    ec.set_msg_resp_callback(responses)
    responses.sync(parser)
    assert all(r != {"Mcu2App": {"msgId": 9}} for r in responses.items)


async def test_lead_off_data_is_not_stored():
    responses = Responses()
    parser = await started_parser(responses)
    await reset_config(parser, responses)
    parser.receive_data(eeg_message([1, 2, 3, 4], lead_off_chip=2))
    parser.receive_data(eeg_message([1, 2, 3, 4], lead_off_chip=9))
    responses.sync(parser)
    assert ec.get_eeg_buffer(100, True) == []
    assert responses.items == []
