"""The README's examples: they use only names of the module's surface, and those that need no
hardware run here (the signal example as it stands, the TCP and impedance examples against the
simulated cap, the mDNS example in a network namespace of its own)."""
import ast
import json
import pathlib
import re
import subprocess
import sys

import pytest

from fixtures import netns
from test_surface import MODULES, Cls, Fn, Sub, params

REPO = pathlib.Path(__file__).resolve().parents[2]
BLOCKS = re.findall(r"```python\n(.*?)```", (REPO / "README.md").read_text(), re.S)
EXAMPLES = {re.match(r"# python -P (\S+)", b).group(1): b for b in BLOCKS}
WAIT = 60  # seconds for a whole example run


def surface_names():
    """{(module, name): table entry} of every module attribute, built or not."""
    names = {}
    for module, (_, entries) in MODULES.items():
        for entry in entries:
            names[(module, entry.name)] = entry
    return names


def test_every_example_is_named():
    assert len(EXAMPLES) == len(BLOCKS) >= 5


@pytest.mark.parametrize("name", list(EXAMPLES))
def test_example_uses_only_the_surface(name):
    tree = ast.parse(EXAMPLES[name])
    aliases = {}  # local name -> module name
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for a in node.names:
                if a.name == "ze_zidev_ivo":
                    aliases[a.asname or a.name] = "ze_zidev_ivo"
        elif isinstance(node, ast.ImportFrom) and node.module == "ze_zidev_ivo":
            for a in node.names:
                assert ("ze_zidev_ivo", a.name) in surface_names(), a.name
                if isinstance(surface_names()[("ze_zidev_ivo", a.name)], Sub):
                    aliases[a.asname or a.name] = a.name
    known = surface_names()
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in aliases:
            module = aliases[node.value.id]
            assert (module, node.attr) in known, f"{module}.{node.attr}"
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) \
                and isinstance(node.func.value, ast.Name) and node.func.value.id in aliases:
            entry = known[(aliases[node.func.value.id], node.func.attr)]
            if isinstance(entry, (Fn, Cls)) and (not isinstance(entry, Cls) or entry.signature):
                names, _ = params(entry)
                assert len(node.args) <= len(names), ast.unparse(node)
                assert {k.arg for k in node.keywords} <= set(names[len(node.args):]), ast.unparse(node)


def run_example(name, *args, tmp_path):
    script = tmp_path / name
    script.write_text(EXAMPLES[name])
    return subprocess.run([sys.executable, "-P", str(script), *map(str, args)],
                          capture_output=True, text=True, timeout=WAIT)


def test_signal_example_runs(tmp_path):
    result = run_example("signal.py", tmp_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["strongest component: 10.0 Hz", "100 means of 10 samples; 1000 band-passed samples"]


def test_tcp_example_runs_against_the_simulated_cap(tmp_path):
    sim = subprocess.Popen([sys.executable, "-P", str(REPO / "tests/python/fixtures/sim_cap.py"), "--port", "0"],
                           stdout=subprocess.PIPE, text=True)
    try:
        _, host, port = sim.stdout.readline().split()
        result = run_example("tcp_eeg.py", host, port, tmp_path=tmp_path)
    finally:
        sim.kill()
        sim.wait(timeout=WAIT)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith('reply: {"Mcu2App":{"msgId":') and '"deviceInfo"' in lines[0]
    # Replies print from a worker thread: the summary need not be the last line.
    summary = [line for line in lines if not line.startswith("reply: ")]
    assert len(summary) == 1 and re.fullmatch(r"\d+ samples, sequence numbers \d+ to \d+", summary[0]), lines
    assert int(summary[0].split()[0]) >= 250


def test_impedance_example_runs_against_the_simulated_cap(tmp_path):
    sim = subprocess.Popen([sys.executable, "-P", str(REPO / "tests/python/fixtures/sim_cap.py"), "--port", "0",
                            "--rate-factor", "10"], stdout=subprocess.PIPE, text=True)
    try:
        _, host, port = sim.stdout.readline().split()
        result = run_example("impedance.py", host, port, tmp_path=tmp_path)
    finally:
        sim.kill()
        sim.wait(timeout=WAIT)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert [line.split(":")[0] for line in lines[:4]] == ["chip 1", "chip 2", "chip 3", "chip 4"], lines
    for line in lines[:4]:
        assert len(line.split(":")[1].split()) == 8


# The mDNS example finds a simulated cap announced by python-zeroconf, on a veth pair inside a
# network namespace that exists only for this run: nothing it sends can reach a real interface.
NETNS_SETUP = """
set -euo pipefail
ip link set lo up
ip link add va type veth peer name vb
ip addr add 198.51.100.1/24 dev va
ip addr add 198.51.100.2/24 dev vb
ip link set va up
ip link set vb up
exec "$@"
"""

MDNS_DRIVER = """
import json, socket, subprocess, sys
sys.path.insert(0, {tests!r})
assert sorted(n for _, n in socket.if_nameindex()) == ["lo", "va", "vb"], socket.if_nameindex()
from fixtures.sim_cap import SimCapThread
with SimCapThread(host="198.51.100.2") as cap:
    spec = [{{"name": "cap-readme", "port": cap.port, "addresses": ["198.51.100.2"],
              "properties": {{"sn": b"SN-README".hex()}}}}]
    responder = subprocess.Popen([sys.executable, {responder!r}, json.dumps(spec), "v4"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert responder.stdout.readline().strip() == "registered"
        run = subprocess.run([sys.executable, "-P", {example!r}, "SN-README"],
                             capture_output=True, text=True, timeout=40)
    finally:
        responder.stdin.close()
        responder.wait(timeout=15)
print(json.dumps({{"port": cap.port, "rc": run.returncode, "out": run.stdout, "err": run.stderr}}))
"""


def test_mdns_example_finds_the_announced_cap(tmp_path):
    unshare = netns.require()
    example = tmp_path / "find_cap.py"
    example.write_text(EXAMPLES["find_cap.py"])
    driver = tmp_path / "driver.py"
    driver.write_text(MDNS_DRIVER.format(tests=str(REPO / "tests/python"), example=str(example),
                                         responder=str(REPO / "tests/python/fixtures/mdns_responder.py")))
    result = subprocess.run([*unshare, "bash", "-c", NETNS_SETUP, "netns", sys.executable, "-P", str(driver)],
                            capture_output=True, text=True, timeout=WAIT + 30)
    assert result.returncode == 0, result.stderr
    run = json.loads(result.stdout.splitlines()[-1])
    assert run["rc"] == 0, run["err"]
    assert run["out"].splitlines()[0] == f"cap at 198.51.100.2 port {run['port']}"


# The Bluetooth example against a mocked BlueZ on a private bus: the cap appears once the scan runs.
BLE_DRIVER = """
import json, subprocess, sys
sys.path.insert(0, {tests!r})
from fixtures.bluez_bus import PrivateBluez, wait_until
bluez = PrivateBluez().start()
try:
    adapter = bluez.add_adapter()
    example = subprocess.Popen([sys.executable, "-P", {example!r}], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    wait_until(lambda: bluez.calls(adapter, "StartDiscovery"), 20, "the scan to start")
    path = bluez.add_device("C0:FF:EE:00:00:01", mdata={{0x4B56: bytes([0x5A, 0x01])}})
    out, err = example.communicate(timeout=40)
    connects = len(bluez.calls(path, "Connect"))
finally:
    bluez.stop()
print(json.dumps({{"rc": example.returncode, "out": out, "err": err, "connects": connects}}))
"""


def test_ble_example_runs_against_a_mocked_bluez(tmp_path):
    example = tmp_path / "ble_scan.py"
    example.write_text(EXAMPLES["ble_scan.py"])
    driver = tmp_path / "driver.py"
    driver.write_text(BLE_DRIVER.format(tests=str(REPO / "tests/python"), example=str(example)))
    result = subprocess.run([sys.executable, "-P", str(driver)], capture_output=True, text=True, timeout=WAIT + 30)
    assert result.returncode == 0, result.stderr
    run = json.loads(result.stdout.splitlines()[-1])
    assert run["rc"] == 0, run["err"]
    assert run["out"].splitlines()[0] == "00000000-0000-0000-0000-c0ffee000001 'ZC-32 cap' rssi -60 battery 90%"
    assert run["connects"] == 1
