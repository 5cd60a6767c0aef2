"""The module exports the native entry disconnect_ble (pointer and length of the id, the state's memory)."""

import ctypes
import shutil
import subprocess

import pytest

import ze_zidev_ivo


def test_disconnect_ble_is_a_dynamic_symbol():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", ze_zidev_ivo.__file__],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.split()[1:2] == ["T"]}
    assert "disconnect_ble" in exported
    # Nothing else of the core leaks out next to the module's init function.
    assert exported == {"PyInit_ze_zidev_ivo", "disconnect_ble"}


def test_disconnect_ble_resolves_through_the_loader():
    lib = ctypes.CDLL(ze_zidev_ivo.__file__)
    assert lib.disconnect_ble is not None
