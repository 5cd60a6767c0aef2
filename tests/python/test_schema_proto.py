"""The schema's .proto, read by Google's protobuf, gives the device's bytes."""

import pytest

from fixtures.proto import load

pb = load()


def app_main_eeg(msg_id, **eeg):
    m = pb.AppMain(msg_id=msg_id)
    m.eeg.SetInParent()
    for name, value in eeg.items():
        if name in ("enable", "config_req", "lead_off_req", "mode_req"):
            getattr(m.eeg, name).value = value
            getattr(m.eeg, name).SetInParent()
        else:
            setattr(m.eeg, name, value)
    return m


def lead_off_request():
    m = app_main_eeg(2, enable=True, mode=pb.EEG_MODE_LEAD_OFF)
    m.eeg.lead_off.chip = pb.CHIP_1
    m.eeg.lead_off.ac_freq = pb.AC_31P2HZ
    m.eeg.lead_off.current = pb.CUR_6nA
    m.eeg.lead_off.gain = pb.EEG_GAIN_1
    return m


def config_request():
    m = app_main_eeg(5, enable=False)
    m.eeg.config.freq = pb.EEG_SR_250Hz
    m.eeg.config.gain = pb.EEG_GAIN_24
    m.eeg.config.source = pb.NORMAL
    return m


@pytest.mark.parametrize(
    "message, payload",
    [
        (app_main_eeg(1, enable=True, mode=pb.EEG_MODE_NORMAL), "08 01 1A 06 32 02 08 01 38 01"),
        (app_main_eeg(1, enable=False), "08 01 1A 02 32 00"),
        (config_request(), "08 05 1A 0A 12 06 08 01 10 07 18 01 32 00"),
        (lead_off_request(), "08 02 1A 10 1A 08 08 01 10 03 18 01 28 01 32 02 08 01 38 02"),
        (pb.AppBle(msg_id=3, device_info_req=pb.BoolValue(value=True)), "08 03 32 02 08 01"),
        (app_main_eeg(0, mode=-1), "1A 0B 38 FF FF FF FF FF FF FF FF FF 01"),
        (pb.MainApp(), ""),
    ],
)
def test_worked_examples(message, payload):
    assert message.SerializeToString() == bytes.fromhex(payload)
    assert type(message).FromString(bytes.fromhex(payload)) == message


def test_enum_codes_without_names_survive():
    m = pb.MainApp.FromString(bytes.fromhex("10 09"))
    assert m.err == 9
    assert pb.BleApp.FromString(bytes.fromhex("28 03")).wifi_status == pb.BleApp.CONN_SUCCESS


def test_eeg_data_sample_blocks():
    m = pb.MainApp(msg_id=7)
    m.eeg.data.sample_1.timestamp = 1000
    m.eeg.data.sample_1.data = bytes(range(108))
    m.eeg.data.lead_off_chip = pb.CHIP_2
    back = pb.MainApp.FromString(m.SerializeToString())
    assert back.eeg.data.sample_1.data == bytes(range(108))
    assert back.eeg.data.HasField("sample_1") and not back.eeg.data.HasField("sample_2")
