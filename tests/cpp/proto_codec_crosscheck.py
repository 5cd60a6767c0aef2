"""Cross-check of the wire codec against Google's protobuf (python3-protobuf), run by meson test.

Usage: proto_codec_crosscheck.py <proto_codec_tool>

Random messages of every type are built and serialised by Google's implementation; the codec
must decode each to the same fields (its re-encoding equals Google's bytes, and Google parses
that re-encoding back to an equal message). Truncated payloads must fail on both sides alike.
Edge values that the two implementations write differently on purpose (-0.0, NaN) and unknown
fields, which Google keeps, are covered by the C++ tests instead.
"""

import pathlib
import random
import subprocess
import sys

from google.protobuf import descriptor as _descriptor
from google.protobuf.message import DecodeError

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
from fixtures.proto import load as load_schema  # noqa: E402

FD = _descriptor.FieldDescriptor


def random_float(rng):
    choice = rng.random()
    if choice < 0.3:
        return rng.choice([1.0, -1.5, 0.1, 1e-7, 3.4028234663852886e38, 1.401298464324817e-45, float("inf"), -float("inf")])
    return rng.uniform(-1e6, 1e6)


def random_text(rng):
    pieces = ["a", "Z", '"', "\\", "\n", "\x00", "é", "€", "😀", "\x7f"]
    return "".join(rng.choice(pieces) for _ in range(rng.randrange(6)))


def fill(message, rng, depth=0):
    for field in message.DESCRIPTOR.fields:
        if rng.random() < 0.35:
            continue
        t = field.type
        name = field.name
        if t == FD.TYPE_MESSAGE:
            if depth < 6:
                sub = getattr(message, name)
                sub.SetInParent()
                fill(sub, rng, depth + 1)
        elif t == FD.TYPE_UINT32:
            setattr(message, name, rng.choice([0, 1, 127, 128, 300, 2**31, 2**32 - 1, rng.randrange(2**32)]))
        elif t == FD.TYPE_ENUM:
            setattr(message, name, rng.choice([0, 1, 2, 3, 9, -1, -(2**31), 2**31 - 1]))
        elif t == FD.TYPE_FLOAT:
            setattr(message, name, random_float(rng))
        elif t == FD.TYPE_BOOL:
            setattr(message, name, rng.random() < 0.5)
        elif t == FD.TYPE_STRING:
            setattr(message, name, random_text(rng))
        elif t == FD.TYPE_BYTES:
            setattr(message, name, bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 6, 108, 200]))))
        else:
            raise AssertionError(f"unexpected field type {t} of {name}")


def main():
    tool = sys.argv[1]
    pb = load_schema()
    rng = random.Random(20261219)
    types = [m for m in pb.DESCRIPTOR.message_types_by_name]
    assert len(types) == 26, types

    cases = []  # (type name, payload bytes, expected: message or None when Google refuses it)
    for type_name in types:
        cls = getattr(pb, type_name)
        for _ in range(150):
            message = cls()
            fill(message, rng)
            payload = message.SerializeToString()
            cases.append((type_name, payload, message))
            for _ in range(2):
                if len(payload) > 1:
                    cut = payload[: rng.randrange(1, len(payload))]
                    try:
                        expected = cls.FromString(cut)
                    except DecodeError:
                        expected = None
                    cases.append((type_name, cut, expected))

    stdin = "".join(f"{t} x{p.hex()}\n" for t, p, _ in cases)
    result = subprocess.run([tool], input=stdin, capture_output=True, text=True, check=True)
    lines = result.stdout.splitlines()
    assert len(lines) == len(cases), (len(lines), len(cases))

    failures = []
    for (type_name, payload, expected), line in zip(cases, lines):
        cls = getattr(pb, type_name)
        status, _, rest = line.partition(" ")
        if expected is None:
            if status != "err":
                failures.append(f"{type_name} {payload.hex()}: Google refuses it, codec gave {line}")
            continue
        if status != "ok":
            failures.append(f"{type_name} {payload.hex()}: {line}")
            continue
        ours = bytes.fromhex(rest)
        if ours != expected.SerializeToString():
            failures.append(f"{type_name} {payload.hex()}: re-encoded as {rest}")
            continue
        if cls.FromString(ours) != expected:
            failures.append(f"{type_name} {payload.hex()}: Google reads our bytes differently")

    for f in failures[:20]:
        print(f)
    print(f"{len(cases)} payloads, {len(failures)} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
