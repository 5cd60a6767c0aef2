"""Independent witness for the EEG cap protocol: the repository's .proto compiled by protoc and
loaded into Debian's python3-protobuf (eeg_cap_pb), plus frame building with crcmod's MODBUS CRC.

Also the reference model of the data path (routes, buffers, continuity, microvolts with numpy)."""

import struct

import crcmod.predefined
import numpy as np
from google.protobuf import json_format

import eeg_cap_pb

MCU, BLE, APP = 0, 1, 2

_crc16 = crcmod.predefined.mkCrcFun("modbus")


def pb2():
    """The generated module of the schema (compiled once per process)."""
    return eeg_cap_pb.load()


def frame(source, destination, payload):
    body = b"KLVR\x02\x0b" + struct.pack("<H", len(payload)) + bytes([source, destination, 0]) + payload
    return body + struct.pack("<H", _crc16(body))


VARIANTS = {
    "App2Ble": ("AppBle", APP, BLE),
    "Ble2App": ("BleApp", BLE, APP),
    "App2Mcu": ("AppMain", APP, MCU),
    "Mcu2App": ("MainApp", MCU, APP),
}


def frame_of(variant, msg):
    _, src, dst = VARIANTS[variant]
    return frame(src, dst, msg.SerializeToString())


def witness_json(variant, msg):
    return {variant: json_format.MessageToDict(msg)}


def same_json(ours, theirs):
    """Equal as parsed JSON, floats compared as float32."""
    if isinstance(ours, dict) and isinstance(theirs, dict):
        return ours.keys() == theirs.keys() and all(same_json(ours[k], theirs[k]) for k in ours)
    if isinstance(ours, float) or isinstance(theirs, float):
        if isinstance(ours, bool) or isinstance(theirs, bool):
            return False
        return np.float32(ours) == np.float32(theirs)
    return type(ours) is type(theirs) and ours == theirs


# --- random messages -------------------------------------------------------------------------

_F = None


def _descriptor_types():
    global _F
    if _F is None:
        from google.protobuf.descriptor import FieldDescriptor

        _F = FieldDescriptor
    return _F


def random_float(rng):
    kind = rng.random()
    if kind < 0.2:
        return 0.0
    if kind < 0.3:
        return float(rng.choice([1.0, -1.5, 1e-7, 2.5e13, 0.1, 3.4e38, -1e-30]))
    return float(np.float32(rng.uniform(-1e4, 1e4)))


def random_text(rng):
    alphabet = "abcXYZ019 _-\"\\\n\t\x01é€😀"
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))


def fill_random(msg, rng, depth=0, skip=()):
    F = _descriptor_types()
    for field in msg.DESCRIPTOR.fields:
        if field.name in skip or rng.random() < 0.35:
            continue
        if field.type == F.TYPE_MESSAGE:
            if depth < 6:
                sub = getattr(msg, field.name)
                sub.SetInParent()
                fill_random(sub, rng, depth + 1)
        elif field.type == F.TYPE_ENUM:
            setattr(msg, field.name, rng.choice([v.number for v in field.enum_type.values]))
        elif field.type == F.TYPE_UINT32:
            setattr(msg, field.name, rng.choice([0, 1, 999, 4294967295, rng.randrange(1 << 32)]))
        elif field.type == F.TYPE_BOOL:
            setattr(msg, field.name, rng.random() < 0.5)
        elif field.type == F.TYPE_FLOAT:
            setattr(msg, field.name, random_float(rng))
        elif field.type == F.TYPE_STRING:
            setattr(msg, field.name, random_text(rng))
        elif field.type == F.TYPE_BYTES:
            setattr(msg, field.name, rng.randbytes(rng.randrange(0, 20)))
        else:
            raise AssertionError(f"unexpected field kind {field.type} of {field.full_name}")
    return msg


def random_eeg_sample(sample, rng, seq):
    sample.timestamp = seq
    sample.data = rng.randbytes(108) if rng.random() < 0.95 else rng.randbytes(rng.choice([0, 30, 111]))


def random_message(rng, state):
    """One random message of any direction, with MainApp messages that carry EEG and IMU data
    often enough to exercise every route. `state` holds the running sequence number."""
    p = pb2()
    variant = rng.choice(["App2Ble", "Ble2App", "App2Mcu", "Mcu2App", "Mcu2App", "Mcu2App"])
    cls = getattr(p, VARIANTS[variant][0])
    msg = cls()
    if variant != "Mcu2App":
        return variant, fill_random(msg, rng)
    kind = rng.random()
    if kind < 0.25:
        fill_random(msg, rng)
    elif kind < 0.7:
        fill_random(msg, rng, skip=("eeg",))
        eeg = msg.eeg
        eeg.SetInParent()
        if rng.random() < 0.15:
            fill_random(eeg.config, rng)
            eeg.config.SetInParent()
        data = eeg.data
        data.SetInParent()
        for i in range(1, 5):
            if rng.random() < 0.9:
                random_eeg_sample(getattr(data, f"sample_{i}"), rng, state["seq"])
                state["seq"] = (state["seq"] + 1) & 0xFFFFFFFF
        if rng.random() < 0.05:
            state["seq"] = rng.randrange(1 << 32)
        data.freq = rng.randrange(5)
        data.gain = rng.randrange(8)
    else:
        fill_random(msg, rng, skip=("eeg", "imu"))
        imu = msg.imu
        imu.SetInParent()
        fill_random(imu.data, rng)
        imu.data.SetInParent()
    return variant, msg


# --- reference model of the data path --------------------------------------------------------

GAIN_FACTORS = {1: 1, 2: 2, 3: 4, 4: 6, 5: 8, 6: 12, 7: 24}


def microvolts(data, gain):
    """The 32 values of one packet, computed independently with numpy."""
    if len(data) != 108:
        return []
    groups = np.frombuffer(bytes(data), dtype=np.uint8).reshape(36, 3).astype(np.int64)
    counts = (groups[:, 0] << 16) | (groups[:, 1] << 8) | groups[:, 2]
    counts = np.where(counts >= 1 << 23, counts - (1 << 24), counts)
    channels = np.delete(counts, [0, 9, 18, 27])
    factor = GAIN_FACTORS.get(gain, 6)
    # Exact in float64 up to the last step, which is the one rounding.
    return list(((channels.astype(np.float64) * (9.0 / factor)) / 16777216.0) * 1e6)


def imu_row(imu_data):
    row = [float(np.float32(imu_data.timestamp))]
    for name in ("accel", "gyro", "mag"):
        if imu_data.HasField(name):
            v = getattr(imu_data, name)
            row += [v.cord_x, v.cord_y, v.cord_z]
    return row


def has_invalid_enum(msg):
    """Whether the message holds an enumeration code that has no name (its JSON form fails)."""
    F = _descriptor_types()
    for field, value in msg.ListFields():
        if field.type == F.TYPE_ENUM and field.enum_type.values_by_number.get(value) is None:
            return True
        if field.type == F.TYPE_MESSAGE and has_invalid_enum(value):
            return True
    return False


class DataPathModel:
    """What the dispatch task does with each message, as the buffers and the callback see it."""

    def __init__(self):
        self.config = (0, 0, 0)
        self.eeg = []  # (seq, data bytes)
        self.imu = []  # rows
        self.responses = []  # parsed JSON

    def feed(self, variant, msg):
        if variant != "Mcu2App":
            self.respond(variant, msg)
            return
        if not msg.HasField("eeg"):
            if msg.HasField("imu") and msg.imu.HasField("data"):
                self.imu.append(imu_row(msg.imu.data))
            else:
                self.respond(variant, msg)
            return
        eeg = msg.eeg
        if eeg.HasField("config"):
            codes = (eeg.config.freq, eeg.config.gain, eeg.config.source)
            if codes != self.config:
                self.config = codes
                self.eeg.clear()
        if not eeg.HasField("data"):
            self.respond(variant, msg)
        elif eeg.data.lead_off_chip != 0:
            pass  # the lead-off computation's business
        else:
            for i in range(1, 5):
                name = f"sample_{i}"
                if eeg.data.HasField(name):
                    s = getattr(eeg.data, name)
                    self.eeg.append((s.timestamp, bytes(s.data)))

    def respond(self, variant, msg):
        if not has_invalid_enum(msg):
            self.responses.append(witness_json(variant, msg))

    def eeg_rows(self):
        gain = self.config[1]
        return [[float(seq)] + microvolts(data, gain) for seq, data in self.eeg]


def chunks(data, rng, max_len=4096):
    out = []
    i = 0
    while i < len(data):
        n = rng.choice([1, 2, 7, 13, 64, 500, max_len, rng.randrange(1, max_len + 1)])
        out.append(data[i : i + n])
        i += n
    return out

