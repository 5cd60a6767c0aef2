"""PyTcpClient and PyTcpStream over loopback, against small servers made in each test."""
import asyncio
import contextlib
import socket
import threading

import pytest

import ze_zidev_ivo
from ze_zidev_ivo import PyTcpClient, PyTcpStream

WAIT = 5.0  # seconds; every wait is bounded by this


async def bounded(awaitable, timeout=WAIT):
    return await asyncio.wait_for(awaitable, timeout)


class Peer:
    """A one-connection loopback server: collects what it receives and sends what it is told."""

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.received = bytearray()
        self.connections = 0
        self.writer = None
        self.connected = asyncio.Event()
        self.data_event = asyncio.Event()
        self.server = None

    async def __aenter__(self):
        self.server = await asyncio.start_server(self._serve, self.host, 0)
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

    async def wait_received(self, n):
        while len(self.received) < n:
            self.data_event.clear()
            await bounded(self.data_event.wait())
        return bytes(self.received)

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
])
def test_constructor_refuses_what_is_not_an_ip_address(addr):
    with pytest.raises(ValueError):
        PyTcpClient(addr, 80)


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
