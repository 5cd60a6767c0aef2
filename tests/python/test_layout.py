"""The core's folders and what each may include: one library per folder, each including only the
layers below it (never a folder that builds on it), and the Python layer choosing no backend."""
import pathlib
import re

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SRC = REPO / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Library folder -> the folders it may include from (besides itself). A file belongs to the
# deepest folder of the table that holds it (ble/bluez and ble/fake are part of ble), and so does
# an included header.
BELOW = {
    "base": [],
    "runtime": ["base"],
    "utils/crc": ["base"],
    "utils/mdns": ["base"],
    "utils/mdns/querier": ["base", "runtime", "utils/mdns"],
    "utils": ["base", "runtime"],
    "proto/schema": ["base"],
    "proto": ["base", "runtime", "utils/crc", "proto/schema"],
    "proto/eeg_cap": ["base", "runtime", "utils/crc", "proto/schema", "proto"],
    "data_handler": ["base"],
    "ble": ["base", "runtime"],
    "eeg_cap": ["base", "runtime", "utils", "utils/crc", "proto/schema", "proto", "proto/eeg_cap",
                "data_handler", "ble"],
}


def folder_of(path):
    """The deepest folder of BELOW that holds `path` ("proto/eeg_cap/x.hpp"), or None."""
    parts = pathlib.PurePosixPath(path).parts[:-1]
    for n in range(len(parts), 0, -1):
        name = "/".join(parts[:n])
        if name in BELOW:
            return name
    return None


def core_files():
    for path in sorted(SRC.rglob("*")):
        rel = path.relative_to(SRC).as_posix()
        if path.suffix in (".cpp", ".hpp") and folder_of(rel) is not None:
            yield rel


@pytest.mark.parametrize("rel", list(core_files()))
def test_core_file_includes_only_layers_below(rel):
    own = folder_of(rel)
    allowed = {own, *BELOW[own]}
    wrong = [inc for inc in INCLUDE.findall((SRC / rel).read_text())
             if (SRC / inc).exists() and folder_of(inc) not in allowed]
    assert wrong == [], f"{rel} ({own}) includes from layers above it"


def test_every_core_folder_is_in_the_table():
    folders = {p.relative_to(SRC).as_posix() for p in SRC.rglob("*")
               if p.is_dir() and any(p.glob("*.cpp"))}
    folders -= {f for f in folders if f.startswith("python")}
    assert all(folder_of(f + "/x") is not None for f in folders), folders


def test_python_layer_chooses_no_backend():
    for path in sorted((SRC / "python").rglob("*.[ch]pp")):
        text = path.read_text()
        assert "ble/bluez/" not in text and "__linux__" not in text, path
