"""The repository's eeg_cap_proto schema compiled for Google's protobuf (python3-protobuf).

    from eeg_cap_pb import load
    pb = load()
    pb.AppMain(msg_id=1).SerializeToString()

protoc runs once per process into a temporary directory; the module is cached.
"""

import functools
import importlib
import pathlib
import subprocess
import sys
import tempfile

PROTO = pathlib.Path(__file__).resolve().parents[2] / "proto" / "eeg_cap_proto.proto"


@functools.lru_cache(maxsize=None)
def load():
    out = tempfile.mkdtemp(prefix="eeg-cap-pb-")
    subprocess.run(
        ["protoc", f"--proto_path={PROTO.parent}", f"--python_out={out}", str(PROTO)],
        check=True,
    )
    sys.path.insert(0, out)
    try:
        return importlib.import_module("eeg_cap_proto_pb2")
    finally:
        sys.path.remove(out)
