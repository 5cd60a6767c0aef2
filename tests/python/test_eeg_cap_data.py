"""eeg_cap functions of the data path that need no message stream: buffer sizes and reads,
decoding of one sample block, the callback setters."""

import logging
import random

import pytest

import ze_zidev_ivo as ze

from fixtures.datapath import reset_stores
from fixtures.witness import microvolts

ec = ze.eeg_cap


def test_buffer_function_arguments():
    reset_stores()
    for f, name in [(ec.set_eeg_buffer_cfg, "eeg_buffer_len"), (ec.set_imu_buffer_cfg, "imu_buffer_len")]:
        with pytest.raises(OverflowError):
            f(-1)
        with pytest.raises(OverflowError):
            f(1 << 64)
        with pytest.raises(TypeError, match=name):
            f("3")
        with pytest.raises(TypeError, match=name):
            f(3.0)
        assert f((1 << 64) - 1) is None
        assert f(1000) is None
    for f in (ec.get_eeg_buffer, ec.get_imu_buffer):
        with pytest.raises(OverflowError):
            f(-1, True)
        with pytest.raises(TypeError, match="take"):
            f(1.5, True)
        with pytest.raises(TypeError, match="clean"):
            f(1, 1)
        assert f(take=5, clean=False) == []
    assert ec.clear_eeg_buffer() is None
    assert ec.clear_imu_buffer() is None
    with pytest.raises(TypeError):
        ec.clear_eeg_buffer(1)

    class Idx:
        def __index__(self):
            return 2

    assert ec.get_eeg_buffer(Idx(), True) == []


def test_parse_eeg_data(caplog):
    caplog.set_level(logging.ERROR)
    rng = random.Random(11)
    gains = [getattr(ec.EegSignalGain, n) for n in
             ("GAIN_NONE", "GAIN_1", "GAIN_2", "GAIN_4", "GAIN_6", "GAIN_8", "GAIN_12", "GAIN_24")]
    for _ in range(50):
        data = rng.randbytes(108)
        for g in gains:
            assert ec.parse_eeg_data(data, g) == microvolts(data, int(g))
    edge = bytearray(108)
    edge[3:6] = b"\x7f\xff\xff"
    edge[30:33] = b"\x80\x00\x00"
    edge[105:108] = b"\xff\xff\xff"
    v = ec.parse_eeg_data(bytes(edge), ec.EegSignalGain.GAIN_1)
    assert (v[0], v[8], v[31]) == (4499999.463558197, -4500000.0, -0.5364418029785156)
    assert ec.parse_eeg_data(data=bytes(108), gain=ec.EegSignalGain.GAIN_24) == [0.0] * 32

    class B(bytes):
        pass

    assert ec.parse_eeg_data(B(edge), ec.EegSignalGain.GAIN_1) == v
    for n in (0, 107, 111):
        caplog.clear()
        assert ec.parse_eeg_data(bytes(n), ec.EegSignalGain.GAIN_24) == []
        assert [r.getMessage() for r in caplog.records] == [f"Invalid data length: {n}"]
    with pytest.raises(TypeError, match="data"):
        ec.parse_eeg_data(bytearray(108), ec.EegSignalGain.GAIN_1)
    with pytest.raises(TypeError, match="gain"):
        ec.parse_eeg_data(bytes(108), 7)
    with pytest.raises(TypeError, match="gain"):
        ec.parse_eeg_data(bytes(108), ec.ImuSampleRate.SR_50Hz)


def test_setters_accept_any_object():
    for setter in (ec.set_msg_resp_callback, ec.set_eeg_data_callback, ec.set_imu_data_callback):
        assert setter(None) is None
        assert setter(42) is None
        assert setter(func=print) is None
        with pytest.raises(TypeError):
            setter()
    ec.set_msg_resp_callback(None)


def test_function_table_order_and_signatures():
    names = list(ec.__all__)
    ours = ["set_eeg_buffer_cfg", "set_imu_buffer_cfg", "clear_eeg_buffer", "clear_imu_buffer",
            "get_eeg_buffer", "get_imu_buffer", "parse_eeg_data", "set_msg_resp_callback",
            "set_eeg_data_callback", "set_imu_data_callback"]
    positions = [names.index(n) for n in ours]
    assert positions == sorted(positions)
    assert ec.get_eeg_buffer.__text_signature__ == "(take, clean)"
    assert ec.parse_eeg_data.__doc__ is None
    assert ec.set_msg_resp_callback.__module__ == "eeg_cap"
