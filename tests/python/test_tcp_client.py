"""PyTcpClient and PyTcpStream over loopback, against small servers made in each test."""
import asyncio
import itertools
import logging
import random
import socket
import threading

import pytest

import ze_zidev_ivo
from fixtures.datapath import Responses, reset_stores, started_parser
from fixtures.frames import FrameReader
from fixtures.sim_cap import SimCap, expected_counts
from fixtures.witness import APP, MCU, frame, pb2
from ze_zidev_ivo import PyTcpClient, PyTcpStream

WAIT = 5.0  # seconds; every wait is bounded by this


async def bounded(awaitable, timeout=WAIT):
    return await asyncio.wait_for(awaitable, timeout)


class Peer:
    """A one-connection loopback server: collects what it receives and sends what it is told."""

    def __init__(self, host="127.0.0.1", port=0):
        self.host = host
        self.port = port
        self.received = bytearray()
        self.connections = 0
        self.writer = None
        self.connected = asyncio.Event()
        self.data_event = asyncio.Event()
        self.server = None

    async def __aenter__(self):
        self.server = await asyncio.start_server(self._serve, self.host, self.port)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        if self.writer is not None:
            self.writer.close()
        self.server.close()
        await bounded(self.server.wait_closed())

    async def _serve(self, reader, writer):
        self.connections += 1
        self.writer = writer
        self.connected.set()
        while data := await reader.read(65536):
            self.received += data
            self.data_event.set()

    async def wait_connections(self, n):
        # The client's connect can resolve before the server's accept callback has run.
        async def reached():
            while self.connections < n:
                await asyncio.sleep(0.005)
        await bounded(reached())
        return self.connections

    async def wait_received(self, n):
        while len(self.received) < n:
            self.data_event.clear()
            await bounded(self.data_event.wait())
        return bytes(self.received)

    async def wait_requests(self, n):
        """The first n AppMain requests received, each with its payload bytes."""
        while len(got := parsed_requests(bytes(self.received))) < n:
            self.data_event.clear()
            await bounded(self.data_event.wait())
        return got

    async def send(self, data):
        await bounded(self.connected.wait())
        self.writer.write(data)
        await bounded(self.writer.drain())

    async def close_client(self):
        self.writer.close()
        self.writer = None
        self.connected.clear()


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    """A loopback port where nothing listens (bound and closed again)."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


# ---- constructor and class surface

@pytest.mark.parametrize("args, exc, text", [
    (("192.0.2.10", 65536), OverflowError, "out of range integral type conversion attempted"),
    (("192.0.2.10", -1), OverflowError, "out of range integral type conversion attempted"),
    (("192.0.2.10", "80"), TypeError, "port"),
    ((1, 80), TypeError, "addr"),
    (("192.0.2.10", 80.0), TypeError, "port"),
])
def test_constructor_argument_errors(args, exc, text):
    with pytest.raises(exc, match=text):
        PyTcpClient(*args)


@pytest.mark.parametrize("addr", [
    "localhost", "", "[::1]", "192.0.2.10:80", "fe80::1%lo", "1.2.3", "256.1.1.1", " 127.0.0.1", "::1 ",
    # Text that is not exactly an address is refused, never cut at the NUL.
    "127.0.0.1\x00evil.example", "::1\x00", "\x00127.0.0.1", "192.0.2.10\x00",
])
def test_constructor_refuses_what_is_not_an_ip_address(addr):
    """The error names the argument and shows the value as Python shows it."""
    for call in (lambda: PyTcpClient(addr, 80), lambda: PyTcpClient(port=80, addr=addr)):
        with pytest.raises(ValueError) as error:
            call()
        assert type(error.value) is ValueError
        assert str(error.value) == f"argument 'addr': invalid IP address syntax: {addr!r}"


@pytest.mark.parametrize("addr, port", [("::1", 80), ("192.0.2.10", 0), ("2001:db8::1", 65535), ("127.0.0.1", True)])
def test_constructor_accepts_ip_addresses(addr, port):
    assert type(PyTcpClient(addr, port)) is PyTcpClient
    assert type(PyTcpClient(port=port, addr=addr)) is PyTcpClient


def test_classes():
    assert PyTcpClient.__module__ == "builtins" and PyTcpStream.__module__ == "builtins"
    assert PyTcpClient.__text_signature__ == "(addr, port)"
    assert PyTcpClient.send_command.__text_signature__ == "($self, msg_id, data)"
    assert PyTcpClient.send_command.__doc__ is None
    assert PyTcpClient.get_data_stream.__text_signature__ == "($self)"
    with pytest.raises(TypeError, match="No constructor defined for PyTcpStream"):
        PyTcpStream()
    for cls in (PyTcpClient, PyTcpStream):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        PyTcpClient("127.0.0.1", 1).get_data_stream(1)


# ---- send_command

async def test_send_command_argument_errors():
    client = PyTcpClient("127.0.0.1", 9)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        client.send_command(4294967296, b"ab")
    with pytest.raises(OverflowError):
        client.send_command(-1, b"ab")
    with pytest.raises(TypeError, match="data"):
        client.send_command(7, bytearray(b"ab"))
    with pytest.raises(TypeError, match="data"):
        client.send_command(7, memoryview(b"ab"))
    with pytest.raises(TypeError, match="msg_id"):
        client.send_command("7", b"ab")


@pytest.mark.parametrize("data", [b"", b"\x01\x02"])
async def test_send_command_without_connection(data):
    client = PyTcpClient("127.0.0.1", 9)
    with pytest.raises(RuntimeError) as info:
        await bounded(client.send_command(7, data))
    assert str(info.value) == "Failed to send command to TCP server: No active connection"


def test_awaitable_calls_need_a_running_loop():
    client = PyTcpClient("127.0.0.1", 9)
    errors = []

    def call():
        for f in (lambda: client.send_command(1, b"x"), client.get_data_stream):
            try:
                f()
            except RuntimeError as e:
                errors.append(str(e))

    t = threading.Thread(target=call)
    t.start()
    t.join(WAIT)
    assert len(errors) == 2 and all("no running event loop" in e for e in errors)


async def test_data_stream_of_an_idle_client_waits_and_can_be_cancelled():
    client = PyTcpClient("127.0.0.1", 9)
    stream = await bounded(client.get_data_stream())
    assert type(stream) is PyTcpStream
    assert stream.__aiter__() is stream
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(stream.__anext__(), 0.2)
    # A cancelled wait leaves the stream usable: the next wait starts afresh.
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(stream.__anext__(), 0.1)


# ---- connect, data streams and the receive task

def parsed_requests(data):
    """The AppMain requests in a byte stream of frames from APP to MCU (python3-protobuf)."""
    out = []
    r = FrameReader()
    for src, dst, payload in r.feed(data):
        assert (src, dst) == (APP, MCU)
        m = pb2().AppMain()
        m.ParseFromString(payload)
        out.append((m, payload))
    assert r.bad_frames == 0
    return out


def reply(msg_id):
    return frame(pb2().MainApp(msg_id=msg_id).SerializeToString(), MCU, APP)


def delivered(responses, msg_id):
    return responses.items.count({"Mcu2App": {"msgId": msg_id}})


async def wait_delivered(responses, ids):
    await bounded(asyncio.to_thread(
        responses.wait_until, lambda items: all({"Mcu2App": {"msgId": i}} in items for i in ids), f"replies {ids}"))


@pytest.fixture
def responses():
    r = Responses()
    ze_zidev_ivo.eeg_cap.set_msg_resp_callback(r)
    yield r
    ze_zidev_ivo.eeg_cap.set_msg_resp_callback(None)


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
async def test_connect_stream_and_send(host, caplog):
    if host == "::1" and not ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    caplog.set_level(logging.DEBUG)
    async with Peer(host) as peer:
        client = PyTcpClient(host, peer.port)
        # A stream got before connect sees every chunk of the later connection, in order.
        stream = await bounded(client.get_data_stream())
        parser = ze_zidev_ivo.MessageParser("dev-1", ze_zidev_ivo.MsgType.Zorven)
        assert await bounded(client.connect(parser)) == ()
        messages = [r.getMessage() for r in caplog.records]
        assert f"Connecting to {host}:{peer.port}" in messages
        assert messages.count("tcp data stream subscribe") == 2
        assert "Starting receive tcp data" in messages

        sent = []
        for i in range(5):
            sent.append(bytes([i]) * (i + 1))
            await peer.send(sent[-1])
        got = b""
        while len(got) < sum(map(len, sent)):
            got += await bounded(stream.__anext__())
        assert got == b"".join(sent)

        # Bytes go out as passed; empty data writes nothing and still resolves to the id.
        assert await bounded(client.send_command(7, b"")) == 7
        assert await bounded(client.send_command(4294967295, b"\x01\x02")) == 4294967295
        assert await peer.wait_received(2) == b"\x01\x02"


async def test_connect_refused_then_reconnect_parses_each_chunk_once(responses, caplog):
    port = free_port()
    client = PyTcpClient("127.0.0.1", port)
    parser = await started_parser(responses)
    caplog.set_level(logging.DEBUG)
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            await bounded(client.connect(parser))
        assert str(info.value).startswith("Failed to connect to TCP server: ")
        assert len(str(info.value)) > len("Failed to connect to TCP server: ")
    with pytest.raises(RuntimeError, match="No active connection"):
        await bounded(client.send_command(1, b"x"))
    async with Peer(port=port) as peer:
        assert await bounded(client.connect(parser)) == ()
        await peer.send(b"".join(reply(i) for i in (501, 502, 503)))
        await wait_delivered(responses, [501, 502, 503])
        await peer.send(reply(504))
        await wait_delivered(responses, [504])
        await asyncio.sleep(0.2)  # room for a second delivery, had a failed connect left a task behind
        assert [delivered(responses, i) for i in (501, 502, 503, 504)] == [1, 1, 1, 1]


@pytest.mark.parametrize("first_streams, second, want", [
    (True, "same", 1),
    (False, "same", 0),
    (True, "other, silent", 1),
    (False, "other, streaming", 1),
    (True, "other, streaming", 2),
])
async def test_second_connect_feeds_each_channel_once(responses, caplog, first_streams, second, want):
    """A client feeds each message channel once: a second connect with a parser on the channel it
    feeds already adds nothing, one with a parser on another channel adds that channel. Every
    message is then dispatched once per channel with a running stream (both reach msg_resp)."""
    caplog.set_level(logging.DEBUG)
    async with Peer() as peer:
        client = PyTcpClient("127.0.0.1", peer.port)
        first = (await started_parser(responses) if first_streams
                 else ze_zidev_ivo.MessageParser("dev-1", ze_zidev_ivo.MsgType.Zorven))
        other = (await started_parser(responses) if second == "other, streaming"
                 else ze_zidev_ivo.MessageParser("dev-2", ze_zidev_ivo.MsgType.Zorven))
        assert await bounded(client.connect(first)) == ()
        assert await bounded(client.connect(first if second == "same" else other)) == ()
        messages = [r.getMessage() for r in caplog.records]
        assert "Connection already exists." in messages
        assert messages.count("Starting receive tcp data") == (1 if second == "same" else 2)
        assert peer.connections == 1
        # A frame cut across two chunks is still found once per channel.
        await peer.send(reply(601) + reply(602)[:5])
        await asyncio.sleep(0.05)
        await peer.send(reply(602)[5:] + reply(603) + reply(604))
        if want:
            await bounded(asyncio.to_thread(responses.wait_until, lambda items: all(
                items.count({"Mcu2App": {"msgId": i}}) >= want for i in (601, 602, 603, 604)), "replies"))
        await asyncio.sleep(0.2)  # room for a surplus delivery
        assert [delivered(responses, i) for i in (601, 602, 603, 604)] == [want] * 4


async def test_peer_close_mid_frame_then_reconnect(responses, caplog):
    caplog.set_level(logging.DEBUG)
    async with Peer() as peer:
        client = PyTcpClient("127.0.0.1", peer.port)
        parser = await started_parser(responses)
        stream = await bounded(client.get_data_stream())
        assert await bounded(client.connect(parser)) == ()
        await peer.send(reply(701) + reply(702)[:7])
        await bounded(peer.close_client())
        got = b""
        while len(got) < len(reply(701)) + 7:
            got += await bounded(stream.__anext__())

        # The reader empties the slot: sends fail plainly until a new connect.
        async def until_disconnected():
            while True:
                try:
                    await client.send_command(1, b"")
                except RuntimeError as e:
                    assert str(e) == "Failed to send command to TCP server: No active connection"
                    return
                await asyncio.sleep(0.01)
        await bounded(until_disconnected())

        # The reader empties the slot before it logs, so the record may come a moment later.
        async def until_logged():
            while "Connection closed by peer." not in [r.getMessage() for r in caplog.records]:
                await asyncio.sleep(0.01)
        await bounded(until_logged())

        assert await bounded(client.connect(parser)) == ()
        assert await peer.wait_connections(2) == 2
        await peer.send(reply(703))
        await wait_delivered(responses, [701, 703])
        await asyncio.sleep(0.2)
        assert [delivered(responses, i) for i in (701, 702, 703)] == [1, 0, 1]
        assert await bounded(client.send_command(9, b"ok")) == 9
        assert await peer.wait_received(2) == b"ok"


async def test_burst_arrives_in_order_in_bounded_chunks():
    async with Peer() as peer:
        client = PyTcpClient("127.0.0.1", peer.port)
        stream = await bounded(client.get_data_stream())
        await bounded(client.connect(ze_zidev_ivo.MessageParser("dev-1", ze_zidev_ivo.MsgType.Zorven)))
        burst = bytes(random.Random(5).randbytes(100_000))
        await peer.send(burst)
        chunks = []
        while sum(map(len, chunks)) < len(burst):
            chunks.append(await bounded(stream.__anext__()))
        assert b"".join(chunks) == burst
        assert all(0 < len(c) <= 40960 for c in chunks)


async def test_concurrent_sends_keep_frames_whole():
    async with Peer() as peer:
        client = PyTcpClient("127.0.0.1", peer.port)
        await bounded(client.connect(ze_zidev_ivo.MessageParser("dev-1", ze_zidev_ivo.MsgType.Zorven)))
        blobs = [bytes([i]) * (1000 + 37 * i) for i in range(60)]
        ids = await bounded(asyncio.gather(*(client.send_command(i, b) for i, b in enumerate(blobs))))
        assert ids == list(range(60))
        data = await peer.wait_received(sum(map(len, blobs)))
        # Each blob arrives in one piece: runs of one byte value have exactly the blob's length.
        runs = [len(list(g)) for _, g in itertools.groupby(data)]
        assert sorted(runs) == sorted(map(len, blobs))


async def test_unawaited_sends_leave_in_call_order():
    """Frames of one client leave in the order of the calls, also when nobody awaits them before
    the next call (requests and raw sends alike)."""
    async with Peer() as peer:
        client = PyTcpClient("127.0.0.1", peer.port)
        await bounded(client.connect(ze_zidev_ivo.MessageParser("dev-1", ze_zidev_ivo.MsgType.Zorven)))
        sends = [client.send_command(i, i.to_bytes(2, "little")) for i in range(200)]
        request = client.get_device_info()
        sends += [client.send_command(200 + i, (200 + i).to_bytes(2, "little")) for i in range(10)]
        assert await bounded(asyncio.gather(*sends)) == list(range(210))
        request_id = await bounded(request)
        frames = FrameReader()
        data = await peer.wait_received(2 * 210 + len(device_info_frame(request_id)))
        head, tail = data[:400], data[400:]
        assert [int.from_bytes(head[k:k + 2], "little") for k in range(0, 400, 2)] == list(range(200))
        got = frames.feed(tail)
        assert len(got) == 1 and pb2().AppMain.FromString(got[0][2]).msg_id == request_id
        rest = tail[len(device_info_frame(request_id)):]
        assert [int.from_bytes(rest[k:k + 2], "little") for k in range(0, 20, 2)] == list(range(200, 210))


def device_info_frame(msg_id):
    m = pb2().AppMain(msg_id=msg_id)
    m.device_info_req.value = True
    return frame(m.SerializeToString(), APP, MCU)


async def test_lagging_stream_reports_then_continues():
    async with Peer() as peer:
        client = PyTcpClient("127.0.0.1", peer.port)
        lagging = await bounded(client.get_data_stream())
        active = await bounded(client.get_data_stream())
        await bounded(client.connect(ze_zidev_ivo.MessageParser("dev-1", ze_zidev_ivo.MsgType.Zorven)))
        await bounded(peer.connected.wait())

        async def lock_step():
            # Every write is read as one chunk, as the next one waits for it.
            for i in range(16384 + 10):
                peer.writer.write(i.to_bytes(2, "little"))
                chunks.append(await active.__anext__())
        chunks = []
        await bounded(lock_step(), 120)
        assert b"".join(chunks) == b"".join(i.to_bytes(2, "little") for i in range(16394))
        with pytest.raises(RuntimeError, match="^Stream ended unexpectedly$"):
            await bounded(lagging.__anext__())
        # The receiver stays usable and continues with the oldest chunk still kept.
        assert await bounded(lagging.__anext__()) == chunks[len(chunks) - 16384]
        assert await bounded(lagging.__anext__()) == chunks[len(chunks) - 16383]


# ---- requests

REQUESTS = [
    ("get_device_info", (), {"device_info_req": {"value": True}}),
    ("start_eeg_stream", (), {"eeg": {"mode": 1, "enable": {"value": True}}}),
    ("stop_eeg_stream", (), {"eeg": {"enable": {}}}),
    ("start_imu_stream", (), {"imu": {"enable": {"value": True}}}),
    ("stop_imu_stream", (), {"imu": {"enable": {}}}),
    ("get_eeg_config", (), {"eeg": {"config_req": {"value": True}, "lead_off_req": {"value": True},
                                    "mode_req": {"value": True}}}),
    ("get_imu_config", (), {"imu": {"config_req": {"value": True}}}),
    ("set_eeg_config", ("SR_500Hz", "GAIN_24", "TEST_SIGNAL"),
     {"eeg": {"config": {"freq": 2, "gain": 7, "source": 4}, "enable": {}}}),
    ("set_imu_config", ("SR_100Hz",), {"imu": {"config": {"freq": 2}}}),
]

ENUM_ARGS = {"set_eeg_config": ("EegSampleRate", "EegSignalGain", "EegSignalSource"),
             "set_imu_config": ("ImuSampleRate",)}


def request_args(method, names):
    classes = ENUM_ARGS.get(method, ())
    return [getattr(getattr(ze_zidev_ivo.eeg_cap, c), n) for c, n in zip(classes, names)]


async def test_requests_send_the_table_contents_with_consecutive_ids():
    from google.protobuf import json_format
    async with Peer() as peer:
        client = PyTcpClient("127.0.0.1", peer.port)
        await bounded(client.connect(ze_zidev_ivo.MessageParser("dev-1", ze_zidev_ivo.MsgType.Zorven)))
        # Ids are taken at the call: awaited in reverse order, they still follow the calls.
        awaitables = [getattr(client, m)(*request_args(m, a)) for m, a, _ in REQUESTS]
        ids = [await bounded(a) for a in reversed(awaitables)][::-1]
        assert ids == list(range(ids[0], ids[0] + len(REQUESTS)))
        sent = await peer.wait_requests(len(REQUESTS))
        by_id = {m.msg_id: (m, p) for m, p in sent}
        for (method, _, contents), msg_id in zip(REQUESTS, ids):
            msg, payload = by_id[msg_id]
            expected = json_format.ParseDict(dict(contents, msgId=msg_id), pb2().AppMain())
            assert msg == expected, method
            # Our encoding is the canonical one, byte for byte.
            assert payload == expected.SerializeToString(), method


async def test_request_argument_errors_take_no_id():
    client = PyTcpClient("127.0.0.1", 9)
    ec = ze_zidev_ivo.eeg_cap
    with pytest.raises(TypeError, match="fs"):
        client.set_eeg_config(1, ec.EegSignalGain.GAIN_24, ec.EegSignalSource.NORMAL)
    with pytest.raises(TypeError, match="gain"):
        client.set_eeg_config(ec.EegSampleRate.SR_250Hz, ec.EegSampleRate.SR_250Hz, ec.EegSignalSource.NORMAL)
    with pytest.raises(TypeError, match="fs"):
        client.set_imu_config(ec.EegSampleRate.SR_250Hz)
    with pytest.raises(TypeError):
        client.get_device_info(1)
    # A request without a connection fails when awaited; its id was taken all the same.
    first = client.get_device_info()
    second = client.stop_eeg_stream()
    for a in (first, second):
        with pytest.raises(RuntimeError, match="^Failed to send command to TCP server: No active connection$"):
            await bounded(a)
    assert PyTcpClient.set_eeg_config.__text_signature__ == "($self, fs, gain, signal)"
    assert PyTcpClient.connect.__text_signature__ == "($self, py_parser)"
    with pytest.raises(TypeError, match="py_parser"):
        client.connect(b"not a parser")


def test_request_ids_are_taken_without_a_loop():
    client = PyTcpClient("127.0.0.1", 9)
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.get_device_info()


async def test_method_table_order():
    names = [n for n in vars(PyTcpClient) if not n.startswith("__")]
    assert names == ["send_command", "connect", "get_data_stream", "get_device_info", "start_leadoff_check",
                     "stop_leadoff_check", "start_eeg_stream",
                     "stop_eeg_stream", "start_imu_stream", "stop_imu_stream", "get_eeg_config",
                     "get_imu_config", "set_eeg_config", "set_imu_config"]


# ---- against the simulated cap

async def test_streaming_from_the_simulated_cap(responses):
    reset_stores()
    async with SimCap() as cap:
        client = PyTcpClient("127.0.0.1", cap.port)
        parser = await started_parser(responses)
        await bounded(client.connect(parser))
        ec = ze_zidev_ivo.eeg_cap
        info_id = await bounded(client.get_device_info())
        config_id = await bounded(client.set_eeg_config(ec.EegSampleRate.SR_250Hz, ec.EegSignalGain.GAIN_24,
                                                        ec.EegSignalSource.NORMAL))
        await bounded(asyncio.to_thread(responses.wait_until, lambda items: any(
            i.get("Mcu2App", {}).get("msgId") == config_id for i in items), "config reply"))
        info = [i for i in responses.items if i.get("Mcu2App", {}).get("msgId") == info_id]
        assert info and info[0]["Mcu2App"]["deviceInfo"]["sn"] == "SIM000001"
        await bounded(client.start_eeg_stream())
        rows = []
        async def collect():
            while len(rows) < 200:
                rows.extend(ec.get_eeg_buffer(1000, True))
                await asyncio.sleep(0.02)
        await bounded(collect())
        await bounded(client.stop_eeg_stream())
        seqs = [int(r[0]) for r in rows]
        assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))
        step = 9.0 / 24 / (1 << 24) * 1e6
        for r in rows[:50]:
            expected = [c * step for c in expected_counts(int(r[0]), 250, 7)]
            assert r[1:] == pytest.approx(expected, abs=1e-9)


async def test_junk_and_a_cut_frame_from_the_simulated_cap(responses):
    async with SimCap() as cap:
        client = PyTcpClient("127.0.0.1", cap.port)
        parser = await started_parser(responses)
        await bounded(client.connect(parser))
        await bounded(cap.wait_clients(1))
        cap.send_junk(500)
        info_id = await bounded(client.get_device_info())
        await wait_delivered_id(responses, info_id)
        # A frame cut by the peer's close is dropped; a new connect reaches the cap again.
        cap.close_mid_frame()

        async def until_disconnected():
            while True:
                try:
                    await client.send_command(1, b"")
                except RuntimeError:
                    return
                await asyncio.sleep(0.01)
        await bounded(until_disconnected())
        await bounded(client.connect(parser))
        second_id = await bounded(client.get_device_info())
        await wait_delivered_id(responses, second_id)
        await asyncio.sleep(0.2)
        ids = [i.get("Mcu2App", {}).get("msgId") for i in responses.items]
        assert ids.count(info_id) == 1 and ids.count(second_id) == 1
        assert cap.connections == 2


async def wait_delivered_id(responses, msg_id):
    await bounded(asyncio.to_thread(responses.wait_until, lambda items: any(
        i.get("Mcu2App", {}).get("msgId") == msg_id for i in items), f"reply {msg_id}"))
