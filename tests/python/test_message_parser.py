"""MessageParser and MessageStream in Python, and the eeg_cap buffer, decoding and callback
functions: argument rules, awaitable conventions, interpreter exit with a running stream."""

import asyncio
import logging
import os
import random
import subprocess
import sys
import textwrap
import threading

import pytest


import ze_zidev_ivo as ze

from fixtures.datapath import Responses, reset_stores, started_parser  # noqa: E402
from fixtures.witness import APP, MCU, frame, microvolts, pb2  # noqa: E402

ec = ze.eeg_cap


def reply(msg_id):
    return frame(pb2().MainApp(msg_id=msg_id).SerializeToString(), MCU, APP)


def test_parser_arguments():
    ze.MessageParser("dev-1", ze.MsgType.Zorven)
    ze.MessageParser(msg_type=ze.MsgType.Pellix, device_id="x")
    for args, name in [
        ((1, ze.MsgType.Zorven), "device_id"),
        (("dev", 11), "msg_type"),
        (("dev", ze.NoiseTypes.FIFTY), "msg_type"),
    ]:
        with pytest.raises(TypeError, match=name):
            ze.MessageParser(*args)
    with pytest.raises(ValueError, match="^argument 'device_id': embedded null character$"):
        ze.MessageParser("dev-1\x00other", ze.MsgType.Zorven)
    with pytest.raises(TypeError):
        ze.MessageParser("dev")
    with pytest.raises(TypeError):
        ze.MessageParser("dev", ze.MsgType.Zorven, 3)
    with pytest.raises(TypeError):
        class Sub(ze.MessageParser):  # noqa: F841
            pass
    assert ze.MessageParser.__module__ == "builtins"
    assert ze.MessageParser.__text_signature__ == "(device_id, msg_type)"


def test_receive_data_never_raises(caplog):
    caplog.set_level(logging.DEBUG)
    parser = ze.MessageParser("dev-1", ze.MsgType.Zorven)
    for bad in (bytearray(b"KLVR"), memoryview(b"KLVR"), "KLVR", None):
        with pytest.raises(TypeError, match="data"):
            parser.receive_data(bad)

    class B(bytes):
        pass

    assert parser.receive_data(B(b"\x00\x01")) is None
    caplog.clear()
    assert parser.receive_data(b"") is None
    assert "Data should not be empty" in [r.getMessage() for r in caplog.records]
    rng = random.Random(3)
    for _ in range(300):
        junk = rng.randbytes(rng.randrange(1, 300))
        if rng.random() < 0.3:
            junk = b"KLVR\x02\x0b" + junk
        assert parser.receive_data(junk) is None


def test_message_stream_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined for MessageStream"):
        ze.MessageStream()
    assert ze.MessageStream.__module__ == "builtins"
    assert hasattr(ze.MessageStream, "__anext__") and hasattr(ze.MessageStream, "__aiter__")
    names = list(ze.__all__)
    assert names.index("MessageParser") + 1 == names.index("MessageStream")


def test_start_message_stream_needs_a_running_loop():
    parser = ze.MessageParser("dev-1", ze.MsgType.Zorven)
    with pytest.raises(RuntimeError):
        parser.start_message_stream()
    errors = []

    def in_thread():
        try:
            parser.start_message_stream()
        except RuntimeError as e:
            errors.append(e)

    t = threading.Thread(target=in_thread)
    t.start()
    t.join(10)
    assert len(errors) == 1


async def test_frames_before_subscription_are_not_dispatched():
    responses = Responses()
    parser = ze.MessageParser("dev-1", ze.MsgType.Zorven)
    ec.set_msg_resp_callback(responses)
    parser.receive_data(reply(41))
    assert await parser.start_message_stream() == ()
    parser.receive_data(reply(42))
    responses.sync(parser)
    assert responses.items == [{"Mcu2App": {"msgId": 42}}]


async def test_stream_started_but_never_awaited_still_runs():
    responses = Responses()
    parser = ze.MessageParser("dev-1", ze.MsgType.Zorven)
    ec.set_msg_resp_callback(responses)
    fut = parser.start_message_stream()
    del fut
    # The operation subscribes on its own; wait until a fed reply gets through.
    for _ in range(200):
        parser.receive_data(reply(43))
        await asyncio.sleep(0.01)
        if responses.items:
            break
    assert {"Mcu2App": {"msgId": 43}} in responses.items


async def test_two_streams_started_together_both_resolve_one_task():
    responses = Responses()
    parser = ze.MessageParser("dev-1", ze.MsgType.Zorven)
    ec.set_msg_resp_callback(responses)
    assert await asyncio.gather(parser.start_message_stream(), parser.start_message_stream()) == [(), ()]
    parser.receive_data(reply(44))
    responses.sync(parser)
    await asyncio.sleep(0.2)  # room for a second task's delivery
    assert responses.items == [{"Mcu2App": {"msgId": 44}}]


async def test_streams_of_different_parsers_each_dispatch():
    """One task per channel, not per process: a second parser's stream starts a task of its own."""
    responses = Responses()
    ec.set_msg_resp_callback(responses)
    parsers = [ze.MessageParser(f"dev-{i}", ze.MsgType.Zorven) for i in range(2)]
    for parser in parsers:
        assert await parser.start_message_stream() == ()
    for i, parser in enumerate(parsers):
        parser.receive_data(reply(45 + i))
        responses.sync(parser)
    assert responses.items == [{"Mcu2App": {"msgId": 45}}, {"Mcu2App": {"msgId": 46}}]


async def test_unread_callbacks_are_stored_and_never_called():
    seen = []
    assert ec.set_eeg_data_callback(lambda *a: seen.append(a)) is None
    assert ec.set_imu_data_callback(42) is None
    responses = Responses()
    parser = await started_parser(responses)
    msg = pb2().MainApp()
    msg.imu.data.timestamp = 3
    parser.receive_data(frame(msg.SerializeToString(), MCU, APP))
    responses.sync(parser)
    assert seen == []


def test_exit_with_running_stream_and_callback():
    script = textwrap.dedent(
        """
        import asyncio
        import ze_zidev_ivo as ze
        from fixtures.frames import frame

        got = []
        ze.eeg_cap.set_msg_resp_callback(got.append)

        async def main():
            parser = ze.MessageParser("dev-1", ze.MsgType.Zorven)
            await parser.start_message_stream()
            await parser.start_message_stream()
            for i in range(2000):
                parser.receive_data(frame(bytes([8, 5])))
            while not got:
                await asyncio.sleep(0.01)
            return parser

        keep = asyncio.run(main())
        print("ok", flush=True)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True,
                          timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
