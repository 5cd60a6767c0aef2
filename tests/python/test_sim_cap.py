"""The simulated cap itself, checked with a plain asyncio client and python3-protobuf."""
import asyncio
import struct

import pytest

from fixtures.frames import APP, MCU, FrameReader, crc16_modbus, frame
from fixtures.sim_cap import SimCap, SimCapThread, eeg_payload, expected_counts, pb


def test_frame_layout_and_crc():
    assert crc16_modbus(b"123456789") == 0x4B37
    assert frame(b"\x08\x01") == bytes.fromhex("4b4c5652020b0200000200" "0801" "f726")
    r = FrameReader()
    f = frame(b"\x08\x05", src=APP, dst=MCU)
    # Junk, a corrupted copy and a good frame split across feeds.
    bad = bytearray(f)
    bad[-1] ^= 0xFF
    got = r.feed(b"\x00KLV" + bytes(bad) + f[:5]) + r.feed(f[5:])
    assert got == [(APP, MCU, b"\x08\x05")]
    assert r.bad_frames == 1


@pytest.mark.parametrize("freq,gain", [(1, 7), (4, 1), (0, 0)])
@pytest.mark.parametrize("seq", [0, 1, 124, 127, 128, 16383, 2**32 - 2, 2**32 - 1, 123456789])
def test_fast_encoding_equals_protobuf(seq, freq, gain):
    cap = SimCap()
    cap.eeg_config = dict(freq=freq, gain=gain, source=1)
    assert eeg_payload(seq, freq, gain) == cap.eeg_message(seq).SerializeToString()


class Client:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.frames = FrameReader()
        self.pending = []

    async def request(self, msg):
        self.writer.write(frame(msg.SerializeToString(), src=APP, dst=MCU))
        await self.writer.drain()

    async def next_message(self, timeout=10):
        while not self.pending:
            data = await asyncio.wait_for(self.reader.read(65536), timeout)
            assert data, "connection closed"
            self.pending += self.frames.feed(data)
        src, dst, payload = self.pending.pop(0)
        assert (src, dst) == (MCU, APP)
        m = pb.MainApp()
        m.ParseFromString(payload)
        return m

    async def reply_to(self, msg_id):
        while True:
            m = await self.next_message()
            if m.msg_id == msg_id:
                return m


async def connect(cap):
    return Client(*await asyncio.open_connection(cap.host, cap.port))


def counts_of(data):
    groups = [data[i:i + 3] for i in range(0, 108, 3)]
    return [int.from_bytes(g, "big", signed=True) for n, g in enumerate(groups) if n % 9]


async def test_replies_carry_the_request_id():
    async with SimCap() as cap:
        c = await connect(cap)
        await c.request(pb.AppMain(msg_id=41, device_info_req=pb.BoolValue(value=True)))
        info = (await c.reply_to(41)).device_info
        assert info.model and info.sn and info.fw_version

        cfg = pb.EegConfig(freq=2, gain=5, source=1)
        await c.request(pb.AppMain(msg_id=42, eeg=pb.EegAcqRequest(config=cfg, enable=pb.BoolValue(value=False))))
        assert (await c.reply_to(42)).eeg.config == cfg
        req = pb.EegAcqRequest(config_req=pb.BoolValue(value=True), lead_off_req=pb.BoolValue(value=True),
                               mode_req=pb.BoolValue(value=True))
        await c.request(pb.AppMain(msg_id=43, eeg=req))
        assert (await c.reply_to(43)).eeg.config == cfg
        await c.request(pb.AppMain(msg_id=44, imu=pb.ImuAcqRequest(config=pb.ImuConfig(freq=2))))
        assert (await c.reply_to(44)).imu.config.freq == 2
        assert [r.msg_id for r in cap.requests] == [41, 42, 43, 44]


async def test_eeg_stream_is_continuous_and_carries_the_known_signal():
    async with SimCap(rate_factor=8, first_seq=4294967288) as cap:
        c = await connect(cap)
        await c.request(pb.AppMain(msg_id=1, eeg=pb.EegAcqRequest(mode=1, enable=pb.BoolValue(value=True))))
        seqs = []
        while len(seqs) < 40:
            m = await c.next_message()
            if not m.eeg.HasField("data"):
                continue
            d = m.eeg.data
            for s in (d.sample_1, d.sample_2, d.sample_3, d.sample_4):
                assert len(s.data) == 108
                assert counts_of(s.data) == expected_counts(s.timestamp, 250, 7)
                seqs.append(s.timestamp)
        # Continuous through the 32-bit wrap.
        assert seqs[:10] == [4294967288 + i for i in range(8)] + [0, 1]
        assert all((b - a) % 2**32 == 1 for a, b in zip(seqs, seqs[1:]))
        await c.request(pb.AppMain(msg_id=2, eeg=pb.EegAcqRequest(enable=pb.BoolValue(value=False))))
        await c.reply_to(2)


async def test_imu_stream():
    async with SimCap(rate_factor=10) as cap:
        c = await connect(cap)
        await c.request(pb.AppMain(msg_id=3, imu=pb.ImuAcqRequest(enable=pb.BoolValue(value=True))))
        stamps = []
        while len(stamps) < 5:
            m = await c.next_message()
            if m.imu.HasField("data"):
                assert m.imu.data.HasField("accel") and m.imu.data.HasField("mag")
                stamps.append(m.imu.data.timestamp)
        assert stamps == [0, 1, 2, 3, 4]


async def test_misbehaviour():
    async with SimCap() as cap:
        c = await connect(cap)
        await cap.wait_clients(1)
        cap.send_junk(500)
        cap.close_mid_frame()
        data = b""
        while True:
            chunk = await asyncio.wait_for(c.reader.read(65536), 10)
            if not chunk:
                break
            data += chunk
        assert len(data) > 500
        assert FrameReader().feed(data) == []
        assert data.find(b"KLVR") == 500  # the half frame after the junk

        c = await connect(cap)
        await cap.wait_clients(1)
        cap.stall()
        await c.request(pb.AppMain(msg_id=9, device_info_req=pb.BoolValue(value=True)))
        with pytest.raises(asyncio.TimeoutError):
            await c.next_message(timeout=0.2)
        cap.resume()
        assert (await c.reply_to(9)).device_info.sn


def test_fast_sender_in_a_thread():
    with SimCapThread(fast=True) as sim:
        async def run():
            c = Client(*await asyncio.open_connection(sim.host, sim.port))
            await c.request(pb.AppMain(msg_id=1, eeg=pb.EegAcqRequest(mode=1, enable=pb.BoolValue(value=True))))
            n = 0
            while n < 2000:
                m = await c.next_message()
                n += m.eeg.HasField("data")
            return n
        assert asyncio.run(run()) == 2000
        assert sim.call("__getattribute__", "eeg_messages_sent") >= 2000


async def test_fixture_serves_in_the_test_loop(sim_cap):
    c = await connect(sim_cap)
    await c.request(pb.AppMain(msg_id=77, device_info_req=pb.BoolValue(value=True)))
    assert (await c.reply_to(77)).device_info.model == "ZE-CAP-32"
