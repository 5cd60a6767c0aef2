"""ze_zidev_ivo.ble and the Bluetooth requests of eeg_cap, end to end against a mocked BlueZ on a
private system bus (fixtures/eeg_bluez.py), one bus and mock for this module.

The Bluetooth state of the module is process-wide (the stored adapter, the listener, the callback
slots), so the tests of this file share it: the first test that needs an adapter initialises it,
every test uses devices of its own, and the callbacks are recorders installed once. What needs a
fresh process (no adapter yet, interpreter exit) runs in a child interpreter."""

import asyncio
import inspect
import json
import logging
import os
import subprocess
import sys
import textwrap
import threading

import pytest

pytest.importorskip("dbusmock")

import ze_zidev_ivo as ze  # noqa: E402
from fixtures.bluez_bus import (BATTERY_LEVEL, DEVICE_INFO, KV_COMPANY, PELLIX_SERVICE,  # noqa: E402
                                VRDL_DATA, VRDL_SERVICE, VRDL_WRITE, PrivateBluez, eeg_profile,
                                peripheral_id)
from fixtures.frames import APP, BLE, frame  # noqa: E402
from fixtures.proto import load as pb2  # noqa: E402

ble = ze.ble
WAIT = 5.0  # seconds; every wait is bounded by this
CALLBACK_LOGGER = "ze_zidev_ivo.python.ble.py_mod_ble"


class _Seen(logging.Handler):
    def __init__(self):
        super().__init__()
        self.event = threading.Event()

    def emit(self, record):
        if "D-Bus connection lost" in record.getMessage():
            self.event.set()


@pytest.fixture(scope="module")
def bluez():
    bus = PrivateBluez().start()
    bus.add_adapter("hci0", "test-host")
    try:
        yield bus
    finally:
        # The module's connection notices the bus going away and says so; let that record come
        # now rather than in the middle of another module's test.
        seen = _Seen()
        hub_logger = logging.getLogger("ze_zidev_ivo.ble.bluez.hub")
        hub_logger.addHandler(seen)
        bus.stop()
        if _ready:
            assert seen.event.wait(WAIT), "the lost connection was not noticed"
        hub_logger.removeHandler(seen)


async def bounded(awaitable, timeout=WAIT):
    return await asyncio.wait_for(awaitable, timeout)


async def eventually(predicate, what, timeout=WAIT):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        if asyncio.get_running_loop().time() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.01)


async def quiet(seconds=0.2):
    """Lets events that should not come have their chance."""
    await asyncio.sleep(seconds)


class Recorder:
    """A callback that keeps its calls; callbacks run on worker threads."""

    def __init__(self):
        self._lock = threading.Lock()
        self._calls = []

    def __call__(self, *args):
        with self._lock:
            self._calls.append(args)

    @property
    def calls(self):
        with self._lock:
            return list(self._calls)

    def of(self, dev_id):
        return [c[1:] for c in self.calls if c[0] == dev_id]

    def clear(self):
        with self._lock:
            self._calls.clear()


DISCOVERED = Recorder()
SCAN = Recorder()
STATE = Recorder()
DATA = Recorder()
BATTERY = Recorder()
INFO = Recorder()
_ready = False


async def ready(bus):
    """The adapter initialised and the recorders installed, once for this module."""
    global _ready
    if not _ready:
        ble.set_device_discovered_callback(DISCOVERED)
        ble.set_scan_result_callback(SCAN)
        ble.set_connection_state_callback(STATE)
        ble.set_received_data_callback(DATA)
        ble.set_battery_level_callback(BATTERY)
        ble.set_device_info_callback(INFO)
        assert await bounded(ble.init_adapter()) == ()
        _ready = True


def run_child(code, env_extra=None, timeout=60):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=here, **(env_extra or {}))
    return subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=env,
                          cwd=os.path.dirname(os.path.abspath(__file__)))


async def connected(bus, address, **device):
    """A device added to the mock and connected with ble.connect; returns (path, id)."""
    path = bus.add_device(address, **device)
    dev_id = peripheral_id(address)
    assert await bounded(ble.connect(dev_id)) == ()
    await eventually(lambda: (1,) in STATE.of(dev_id) or (3,) in STATE.of(dev_id), "a connect outcome")
    return path, dev_id


def pieces(bus, char_path):
    return bus.writes(char_path)


# --- The surface -------------------------------------------------------------------------------


def test_surface_order_signatures_and_import():
    assert ble.__all__ == [
        "CentralAdapterState", "ConnectionState", "init_adapter", "start_scan", "stop_scan", "connect",
        "disconnect", "set_adapter_state_callback", "set_device_discovered_callback",
        "set_scan_result_callback", "set_connection_state_callback", "set_received_data_callback",
        "set_battery_level_callback", "set_device_info_callback"]
    assert str(inspect.signature(ble.connect)) == "(id)"
    assert str(inspect.signature(ble.start_scan)) == "(with_uuids=None)"
    assert ble.connect.__doc__ is None and ble.connect.__module__ == "ble"
    assert list(inspect.signature(ze.eeg_cap.set_wifi_config).parameters) == [
        "id", "enable", "security", "ssid", "password"]
    assert ze.eeg_cap.__all__[-5:] == ["get_ble_device_info", "get_wifi_config", "get_wifi_status",
                                       "set_ble_device_info", "set_wifi_config"]
    with pytest.raises(ImportError):
        __import__("ze_zidev_ivo.ble")


@pytest.mark.parametrize("call, argument, error", [
    (lambda: ble.start_scan("0d740001-d26f-4dbb-95e8-a4f5c55c57a9"), "with_uuids", TypeError),
    (lambda: ble.start_scan({VRDL_SERVICE}), "with_uuids", TypeError),
    (lambda: ble.start_scan(x for x in [VRDL_SERVICE]), "with_uuids", TypeError),
    (lambda: ble.start_scan([VRDL_SERVICE, 5]), "with_uuids", TypeError),
    (lambda: ble.start_scan(7), "with_uuids", TypeError),
    (lambda: ble.connect(5), "id", TypeError),
    (lambda: ble.disconnect(None), "id", TypeError),
    (lambda: ze.eeg_cap.get_wifi_status(b"id"), "id", TypeError),
    (lambda: ze.eeg_cap.set_wifi_config("i", 1, ze.eeg_cap.WiFiSecurity.SECURITY_OPEN, "s", "p"), "enable", TypeError),
    (lambda: ze.eeg_cap.set_wifi_config("i", True, 2, "s", "p"), "security", TypeError),
    (lambda: ze.eeg_cap.set_wifi_config("i", True, ze.eeg_cap.EegSignalGain.GAIN_1, "s", "p"), "security", TypeError),
    (lambda: ze.eeg_cap.set_ble_device_info("i", "m", 5), "sn", TypeError),
    (lambda: ble.connect("00000000-0000-0000-0000-c0000000\x0001"), "id", ValueError),
    (lambda: ze.eeg_cap.set_wifi_config("i", True, ze.eeg_cap.WiFiSecurity.SECURITY_OPEN, "s", "p\x00w"), "password", ValueError),
    (lambda: ble.start_scan(["0d740001-d26f-4dbb-95e8-a4f5c55c57a9\x00"]), "with_uuids", ValueError),
])
async def test_argument_errors_are_raised_by_the_call(call, argument, error):
    with pytest.raises(error, match=argument):
        call()


def test_awaitable_functions_need_a_running_loop():
    for call in (ble.init_adapter, ble.stop_scan, lambda: ble.connect("x"), lambda: ble.start_scan([])):
        with pytest.raises(RuntimeError):
            call()


async def test_missing_argument_and_setters_accept_anything():
    with pytest.raises(TypeError):
        ble.connect()
    assert ble.set_adapter_state_callback(42) is None


# --- Fresh processes ---------------------------------------------------------------------------


def test_init_without_adapter_then_with_one():
    # Its own bus: a mock without any adapter at first.
    bus = PrivateBluez().start()
    try:
        r = run_child("""
            import asyncio, logging, sys
            logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(name)s %(message)s")
            import ze_zidev_ivo as ze
            states = []
            ze.ble.set_connection_state_callback(lambda *a: states.append(a))
            async def main():
                # Before any init: nothing touches BlueZ; connect only logs.
                assert await ze.ble.start_scan([]) == ()
                assert await ze.ble.connect("not a uuid") == ()
                assert await ze.ble.init_adapter() == ()
                assert await ze.ble.connect("00000000-0000-0000-0000-c00000000001") == ()
                print("STATES", states)
                import dbus
                b = dbus.bus.BusConnection(__import__("os").environ["DBUS_SYSTEM_BUS_ADDRESS"])
                b.get_object("org.bluez", "/").AddAdapter("hci7", "late", dbus_interface="org.bluez.Mock")
                assert await ze.ble.init_adapter() == ()
                await ze.ble.connect("00000000-0000-0000-0000-c00000000001")
                print("STATES", states)
            asyncio.run(main())
        """)
        assert r.returncode == 0, r.stderr
        lines = r.stdout.splitlines()
        assert "STATES []" in lines
        assert sum("No central adapter available." in line for line in lines) == 2
        assert not any("Central adapter initialized." in line for line in lines[:lines.index("STATES []")])
        assert any('Using adapter: "hci7 [' in line for line in lines)
        # With the late adapter: Connecting, then Disconnected for the unknown device.
        assert lines[-1] == "STATES [('00000000-0000-0000-0000-c00000000001', 0), " \
                            "('00000000-0000-0000-0000-c00000000001', 3)]"
    finally:
        bus.stop()


def test_interpreter_exit_with_the_bus_thread_busy_keeps_the_exit_code(bluez):
    path = bluez.add_device("C0:00:00:00:0E:01")
    r = run_child(f"""
        import asyncio, os, sys, threading
        import ze_zidev_ivo as ze
        from fixtures.bluez_bus import VRDL_DATA
        got = threading.Event()
        def slow(dev_id, data):
            got.set()
            import time; time.sleep(0.2)
        ze.ble.set_received_data_callback(slow)
        async def main():
            await ze.ble.init_adapter()
            await ze.ble.connect("00000000-0000-0000-0000-c00000000e01")
            import dbus
            b = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
            root = b.get_object("org.bluez", "/")
            objs = root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
            char = next(p for p, i in objs.items() if p.startswith("{path}/")
                        and "org.bluez.GattCharacteristic1" in i
                        and i["org.bluez.GattCharacteristic1"]["UUID"] == VRDL_DATA)
            for n in range(50):
                root.Notify(char, [n], dbus_interface="org.bluez.Mock")
            got.wait(5)
        asyncio.run(main())
        sys.exit(3)
    """, timeout=30)
    assert r.returncode == 3, r.stderr
    assert "Traceback" not in r.stderr
    bluez.remove_device(path)


# --- Scanning ----------------------------------------------------------------------------------


async def test_scan_filter_results_and_discovery(bluez):
    await ready(bluez)
    adapter = "/org/bluez/hci0"
    bluez.clear_calls(adapter)
    # Every accepted UUID form; the filter shows them lower-case and hyphenated, in order.
    assert await bounded(ble.start_scan(["{0D740001-D26F-4DBB-95E8-A4F5C55C57A9}",
                                         "urn:uuid:4de50001-a20c-ae01-bf63-0242ac130002",
                                         "4de5a20c0001ae0bbf630242ac130002"])) == ()
    (filt,), = bluez.calls(adapter, "SetDiscoveryFilter")
    assert [str(u) for u in filt["UUIDs"]] == [VRDL_SERVICE, PELLIX_SERVICE,
                                               "4de5a20c-0001-ae0b-bf63-0242ac130002"]
    assert str(filt["Transport"]) == "le" and bool(filt["DuplicateData"]) is True
    assert len(bluez.calls(adapter, "StartDiscovery")) == 1

    vrdl = bluez.add_device("C0:00:00:00:01:01", name="cap one", rssi=-61, mdata={KV_COMPANY: b"\x5a\x01"})
    pellix = bluez.add_device("C0:00:00:00:01:02", name=None, rssi=None, uuids=(PELLIX_SERVICE,),
                              mdata={KV_COMPANY: bytes([0, 0, 0, 0, 0, 0, 0x64, 0x01])})
    id1, id2 = peripheral_id("C0:00:00:00:01:01"), peripheral_id("C0:00:00:00:01:02")
    await eventually(lambda: SCAN.of(id1) and SCAN.of(id2), "two scan results")
    (r1,), = SCAN.of(id1)
    assert type(r1).__name__ == "ScanResult" and type(r1).__module__ == "builtins"
    assert (r1.id, r1.name, r1.rssi, r1.is_in_pairing_mode, r1.battery_level) == (id1, "cap one", -61, True, 90)
    (r2,), = SCAN.of(id2)
    assert (r2.name, r2.rssi, r2.is_in_pairing_mode, r2.battery_level) == ("N/A", 0, True, 100)
    (d1,), = DISCOVERED.of(id1)
    assert (d1.id, d1.name, d1.is_in_pairing_mode, d1.battery_level) == (id1, "cap one", False, 0)
    assert d1 is not r1
    with pytest.raises(AttributeError):
        r1.rssi = 5
    with pytest.raises(TypeError, match="No constructor defined for ScanResult"):
        type(r1)()

    # Repeated advertisements each give a result.
    bluez.advertise(vrdl, mdata={KV_COMPANY: b"\x5a\x02"}, rssi=-55)
    await eventually(lambda: len(SCAN.of(id1)) == 2, "a second scan result")
    last = SCAN.of(id1)[-1][0]
    assert (last.rssi, last.is_in_pairing_mode, last.battery_level) == (-55, False, 90)
    assert len(DISCOVERED.of(id1)) == 1

    assert await bounded(ble.stop_scan()) == ()
    bluez.advertise(vrdl, mdata={KV_COMPANY: b"\x5a\x01"})
    await quiet()
    assert len(SCAN.of(id1)) == 2

    # A new scan reports the device BlueZ already knows as discovered again.
    assert await bounded(ble.start_scan()) == ()
    bluez.advertise(vrdl, rssi=-50)
    await eventually(lambda: len(DISCOVERED.of(id1)) == 2, "a second discovery")
    assert await bounded(ble.stop_scan()) == ()
    bluez.remove_device(vrdl)
    bluez.remove_device(pellix)


class ItemsOnly:
    """A sequence by item access alone: no __len__, ends with IndexError."""

    def __init__(self, items, fail_at=None):
        self.items, self.fail_at = items, fail_at

    def __getitem__(self, i):
        if i == self.fail_at:
            raise LookupError("sequence failed")
        return self.items[i]


async def test_scan_iterates_any_sequence(bluez):
    await ready(bluez)
    adapter = "/org/bluez/hci0"
    bluez.clear_calls(adapter)
    assert await bounded(ble.start_scan(ItemsOnly([PELLIX_SERVICE, VRDL_SERVICE, PELLIX_SERVICE]))) == ()
    (filt,), = bluez.calls(adapter, "SetDiscoveryFilter")
    assert [str(u) for u in filt["UUIDs"]] == [PELLIX_SERVICE, VRDL_SERVICE, PELLIX_SERVICE]
    assert await bounded(ble.stop_scan()) == ()
    # What the sequence raises while it is iterated reaches the caller; no scan starts.
    bluez.clear_calls(adapter)
    with pytest.raises(LookupError, match="^sequence failed$"):
        ble.start_scan(ItemsOnly([VRDL_SERVICE, VRDL_SERVICE], fail_at=1))
    with pytest.raises(TypeError, match="with_uuids"):
        ble.start_scan(ItemsOnly([VRDL_SERVICE, 5]))
    await quiet()
    assert bluez.calls(adapter, "SetDiscoveryFilter") == []


async def test_unparsable_uuid_fails_only_the_awaitable(bluez):
    await ready(bluez)
    adapter = "/org/bluez/hci0"
    bluez.clear_calls(adapter)
    with pytest.raises(Exception, match="UUID"):
        await bounded(ble.start_scan([VRDL_SERVICE, "not-a-uuid"]))
    assert bluez.calls(adapter, "SetDiscoveryFilter") == []
    assert await bounded(ble.start_scan([VRDL_SERVICE])) == ()
    assert len(bluez.calls(adapter, "StartDiscovery")) == 1
    assert await bounded(ble.stop_scan()) == ()
    with pytest.raises(Exception, match="UUID"):
        await bounded(ble.connect("C0:00:00:00:00:01"))


async def test_scan_starts_again_after_the_adapter_lost_our_discovery(bluez):
    """BlueZ ends our discovery session at a power-off, or never starts it when the kernel is busy
    (answering InProgress): a stop then finds nothing of ours running and is accepted, so the next
    start asks BlueZ again and a cap advertised afterwards is reported."""
    await ready(bluez)
    adapter = "/org/bluez/hci0"
    cases = [
        # (name, what happens while the scan runs, what happens after the stop)
        ("power cycle", lambda: (bluez.set_powered(adapter, False), bluez.set_powered(adapter, True)),
         lambda: None),
        # While unpowered BlueZ answers NotReady: the power-off ended every session.
        ("stop while unpowered", lambda: bluez.set_powered(adapter, False),
         lambda: bluez.set_powered(adapter, True)),
    ]
    for n, (name, during, after) in enumerate(cases):
        bluez.clear_calls(adapter)
        assert await bounded(ble.start_scan([VRDL_SERVICE])) == ()
        assert len(bluez.discovery_sessions(adapter)) == 1, name
        during()
        assert bluez.discovery_sessions(adapter) == [], name
        assert await bounded(ble.stop_scan()) == ()
        after()
        assert await bounded(ble.start_scan([VRDL_SERVICE])) == ()
        assert len(bluez.calls(adapter, "SetDiscoveryFilter")) == 2, name
        assert len(bluez.calls(adapter, "StartDiscovery")) == 2, name
        assert len(bluez.discovery_sessions(adapter)) == 1, name
        address = f"C0:00:00:00:0A:0{n}"
        path = bluez.add_device(address, mdata={KV_COMPANY: b"\x40\x00"})
        await eventually(lambda: SCAN.of(peripheral_id(address)), f"a scan result after the {name}")
        assert await bounded(ble.stop_scan()) == ()
        assert bluez.discovery_sessions(adapter) == [], name
        bluez.remove_device(path)

    # InProgress from a busy kernel: asked again until the discovery runs; a start that never
    # runs is refused, so the next start asks BlueZ anew. The second start of a running scan
    # still changes nothing.
    for busy, sessions in (("busy:1", 1), ("busy:9", 0)):
        bluez.clear_calls(adapter)
        bluez.set_failure(adapter, "StartDiscovery", busy)
        assert await bounded(ble.start_scan()) == ()
        assert len(bluez.discovery_sessions(adapter)) == sessions, busy
        bluez.set_failure(adapter, "StartDiscovery", "")
        assert await bounded(ble.start_scan()) == ()
        assert len(bluez.discovery_sessions(adapter)) == 1, busy
        starts = len(bluez.calls(adapter, "StartDiscovery"))
        assert await bounded(ble.start_scan()) == ()
        assert len(bluez.calls(adapter, "StartDiscovery")) == starts, busy
        assert await bounded(ble.stop_scan()) == ()
        assert bluez.discovery_sessions(adapter) == [], busy


def test_scan_starts_again_after_the_bus_connection_was_lost_and_found_again():
    # Its own buses: the module's connection to each is lost with it. The stop comes after the
    # next init_adapter (BlueZ knows no discovery of this new client), or before it (the stored
    # adapter's connection is gone, and its discovery with it).
    r = run_child("""
        import asyncio, logging, threading
        from fixtures.bluez_bus import KV_COMPANY, VRDL_SERVICE, PrivateBluez
        import ze_zidev_ivo as ze
        lost = threading.Semaphore(0)
        class Seen(logging.Handler):
            def emit(self, record):
                if "D-Bus connection lost" in record.getMessage():
                    lost.release()
        logging.getLogger("ze_zidev_ivo.ble.bluez.hub").addHandler(Seen())
        results = []
        ze.ble.set_scan_result_callback(lambda *a: results.append(a[-1].id))
        adapter = "/org/bluez/hci0"
        async def main():
            bus = PrivateBluez().start()
            bus.add_adapter("hci0", "first")
            assert await ze.ble.init_adapter() == ()
            try:
                for n, stop_first in enumerate((False, True)):
                    assert await ze.ble.start_scan([VRDL_SERVICE]) == ()
                    print("SESSIONS", len(bus.discovery_sessions(adapter)))
                    bus.stop()
                    bus = None
                    assert await asyncio.to_thread(lost.acquire, True, 10), "the loss was not noticed"
                    if stop_first:
                        assert await ze.ble.stop_scan() == ()
                    bus = PrivateBluez().start()
                    bus.add_adapter("hci0", f"again {n}")
                    assert await ze.ble.init_adapter() == ()
                    if not stop_first:
                        assert await ze.ble.stop_scan() == ()
                    assert await ze.ble.start_scan([VRDL_SERVICE]) == ()
                    print("STARTS", len(bus.calls(adapter, "StartDiscovery")))
                    print("SESSIONS", len(bus.discovery_sessions(adapter)))
                    results.clear()
                    bus.add_device(f"C0:00:00:00:0B:0{n}", mdata={KV_COMPANY: b"\\x30\\x00"})
                    for _ in range(500):
                        if results:
                            break
                        await asyncio.sleep(0.01)
                    print("RESULTS", results)
                    assert await ze.ble.stop_scan() == ()
                    print("SESSIONS", len(bus.discovery_sessions(adapter)))
            finally:
                if bus is not None:
                    bus.stop()
        asyncio.run(main())
    """)
    assert r.returncode == 0, r.stderr
    expected = []
    for n in range(2):
        expected += ["SESSIONS 1", "STARTS 1", "SESSIONS 1",
                     f"RESULTS ['00000000-0000-0000-0000-c00000000b0{n}']", "SESSIONS 0"]
    assert r.stdout.splitlines() == expected, r.stdout + r.stderr


# --- Connections -------------------------------------------------------------------------------


async def test_connect_device_info_data_battery_and_disconnect(bluez, caplog):
    await ready(bluez)
    info = {"manufacturer": b"Kelvora", "model": b"ZC-32", "serial": b"SN\xff1", "hardware": b"HW2",
            "firmware": b"FW1.4"}
    path = bluez.add_device("C0:00:00:00:02:01", gatt=eeg_profile(battery=b"\x55", info=info))
    dev_id = peripheral_id("C0:00:00:00:02:01")
    assert await bounded(ble.connect(dev_id.upper())) == ()
    await eventually(lambda: (1,) in STATE.of(dev_id), "Connected")
    assert STATE.of(dev_id) == [(0,), (1,)]
    (i,), = INFO.of(dev_id)
    assert type(i).__name__ == "BLEDeviceInfo"
    assert (i.manufacturer, i.model, i.serial, i.hardware, i.firmware) == (
        "Kelvora", "ZC-32", "SN\ufffd1", "HW2", "FW1.4")
    assert any(r.getMessage() == "Read battery level: 85" for r in caplog.records)

    # Data notifications reach the received-data callback, and through a MessageParser msg_resp.
    responses = []
    ze.eeg_cap.set_msg_resp_callback(responses.append)
    parser = ze.MessageParser(dev_id, ze.MsgType.Zorven)
    assert await bounded(parser.start_message_stream()) == ()
    reply = frame(pb2().BleApp(msg_id=77, wifi_status=2).SerializeToString(), BLE, APP)
    data_char = bluez.char_path(path, VRDL_DATA)
    for start in range(0, len(reply), 20):
        bluez.notify(data_char, reply[start:start + 20])
    await eventually(lambda: len(DATA.of(dev_id)) == (len(reply) + 19) // 20, "data notifications")
    assert b"".join(d for d, in DATA.of(dev_id)) == reply
    for (data,) in DATA.of(dev_id):
        parser.receive_data(data)
    await eventually(lambda: any('"msgId":77' in r for r in responses), "the reply as JSON")

    # Battery: the read at connect is only logged; notifications reach the callback.
    await quiet()
    assert BATTERY.of(dev_id) == []
    bluez.notify(bluez.char_path(path, BATTERY_LEVEL), b"\x64\x01")
    bluez.notify(bluez.char_path(path, BATTERY_LEVEL), b"")
    bluez.notify(bluez.char_path(path, BATTERY_LEVEL), b"\x55")
    await eventually(lambda: len(BATTERY.of(dev_id)) == 2, "battery notifications")
    assert BATTERY.of(dev_id) == [(100,), (85,)]

    assert await bounded(ble.disconnect(dev_id)) == ()
    await eventually(lambda: (3,) in STATE.of(dev_id), "Disconnected from the listener")
    assert STATE.of(dev_id) == [(0,), (1,), (2,), (3,)]
    bluez.remove_device(path)


async def test_connect_failures_report_disconnected(bluez):
    await ready(bluez)
    unknown = peripheral_id("C0:00:00:00:03:99")
    assert await bounded(ble.connect(unknown)) == ()
    await eventually(lambda: (3,) in STATE.of(unknown), "Disconnected")
    assert STATE.of(unknown) == [(0,), (3,)]

    path = bluez.add_device("C0:00:00:00:03:01")
    bluez.set_failure(path, "Connect", "org.bluez.Error.Failed")
    dev_id = peripheral_id("C0:00:00:00:03:01")
    assert await bounded(ble.connect(dev_id)) == ()
    await eventually(lambda: (3,) in STATE.of(dev_id), "Disconnected")
    assert STATE.of(dev_id) == [(0,), (3,)]
    bluez.remove_device(path)

    # Only a write-without-response characteristic: no TX, the connect fails and the link is
    # closed again.
    path = bluez.add_device("C0:00:00:00:03:02", gatt=eeg_profile(write_flags=("write-without-response",)))
    dev_id = peripheral_id("C0:00:00:00:03:02")
    assert await bounded(ble.connect(dev_id)) == ()
    await eventually(lambda: not bool(bluez.device_property(path, "Connected")), "the link closed")
    # Disconnected twice: from the failed connect, then from the listener for the closed link.
    await eventually(lambda: len(STATE.of(dev_id)) == 3, "the listener's Disconnected")
    assert STATE.of(dev_id) == [(0,), (3,), (3,)]
    bluez.remove_device(path)


@pytest.mark.parametrize("answer", ["AlreadyConnected", "success"])
async def test_a_failed_connect_closes_only_a_link_it_opened(bluez, answer):
    """A second connect of a connected device that fails at the RX subscription leaves the link of
    the first connect up, whether BlueZ answers its Connect with AlreadyConnected or success."""
    await ready(bluez)
    address = "C0:00:00:00:03:03" if answer == "success" else "C0:00:00:00:03:04"
    path, dev_id = await connected(bluez, address)
    assert STATE.of(dev_id) == [(0,), (1,)]
    if answer == "success":
        bluez.set_failure(path, "AlreadyConnected", "success")
    bluez.set_char_failure(path, VRDL_DATA, "StartNotify")
    assert await bounded(ble.connect(dev_id)) == ()
    await eventually(lambda: len(STATE.of(dev_id)) == 4, "the second connect's outcome")
    data_char = bluez.char_path(path, VRDL_DATA)
    bluez.notify(data_char, b"\x07")
    await eventually(lambda: DATA.of(dev_id) == [(b"\x07",)], "data over the first link")
    assert STATE.of(dev_id) == [(0,), (1,), (0,), (3,)]
    assert bool(bluez.device_property(path, "Connected"))
    assert len(bluez.calls(path, "Disconnect")) == 0
    assert await bounded(ble.disconnect(dev_id)) == ()
    await eventually(lambda: (3,) in STATE.of(dev_id)[4:], "Disconnected from the listener")
    bluez.remove_device(path)


async def test_a_failed_battery_subscription_delivers_no_battery_levels(bluez, caplog):
    await ready(bluez)
    address = "C0:00:00:00:02:02"
    path = bluez.add_device(address)
    bluez.set_char_failure(path, BATTERY_LEVEL, "StartNotify")
    dev_id = peripheral_id(address)
    assert await bounded(ble.connect(dev_id)) == ()
    await eventually(lambda: (1,) in STATE.of(dev_id), "Connected: the connection goes on")
    assert any(r.getMessage().startswith("Failed to subscribe to battery characteristic: ")
               for r in caplog.records)
    bluez.notify(bluez.char_path(path, BATTERY_LEVEL), b"\x42")
    # Sent after the battery value on the same connection: once it arrives, the other was handled.
    bluez.notify(bluez.char_path(path, VRDL_DATA), b"\x01")
    await eventually(lambda: DATA.of(dev_id) == [(b"\x01",)], "the data notification")
    assert BATTERY.of(dev_id) == []
    assert await bounded(ble.disconnect(dev_id)) == ()
    bluez.remove_device(path)


async def test_a_flood_of_notifications_arrives_whole_and_in_order(bluez):
    """The mock emits 5,000 notifications back to back and counts those it handed to the bus;
    every one of them reaches the received-data callback, in order. (Emitted from here instead,
    as 5,000 Notify calls not awaited, most never happen: the bus daemon refuses calls beyond its
    limit of pending replies per connection with LimitsExceeded.)"""
    await ready(bluez)
    count = 5000
    path, dev_id = await connected(bluez, "C0:00:00:00:09:01")
    data_char = bluez.char_path(path, VRDL_DATA)
    sent = await bounded(asyncio.to_thread(bluez.flood, data_char, count), 60)
    assert sent == count
    await eventually(lambda: len(DATA.of(dev_id)) >= count, f"{count} notifications", timeout=60)
    await quiet()
    values = [int.from_bytes(d, "little") for d, in DATA.of(dev_id)]
    assert values == list(range(count))
    assert await bounded(ble.disconnect(dev_id)) == ()
    bluez.remove_device(path)


# --- Requests ----------------------------------------------------------------------------------


def decode_frames(data):
    """Splits written bytes into frames and decodes each payload as AppBle."""
    out = []
    while data:
        assert data[:4] == b"KLVR"
        length = int.from_bytes(data[6:8], "little")
        whole = data[:11 + length + 2]
        assert whole == frame(whole[11:11 + length], APP, BLE)
        msg = pb2().AppBle()
        msg.ParseFromString(whole[11:11 + length])
        out.append(msg)
        data = data[len(whole):]
    return out


async def test_requests_are_written_in_pieces_and_decode_to_the_exact_app_ble(bluez, caplog):
    await ready(bluez)
    path, dev_id = await connected(bluez, "C0:00:00:00:04:01")
    tx = bluez.char_path(path, VRDL_WRITE)
    ec = ze.eeg_cap
    security = ec.WiFiSecurity.SECURITY_WPA2_MIXED_PSK
    expected = []
    for call, fields in [
        (lambda: ec.get_ble_device_info(dev_id), {"device_info_req": {"value": True}}),
        (lambda: ec.get_wifi_config(id=dev_id), {"wifi_config_req": {"value": True}}),
        (lambda: ec.get_wifi_status(dev_id), {"wifi_status_req": {"value": True}}),
        (lambda: ec.set_ble_device_info(sn="S2", model="M1", id=dev_id), {"device_info": {"model": "M1", "sn": "S2"}}),
        (lambda: ec.set_wifi_config(dev_id, True, security, "home-net", "pass phrase"),
         {"wifi_config": {"band_40mhz": {"value": 1},
                          "wpa_config": {"security": 2, "ssid": "home-net", "password": "pass phrase"}}}),
        (lambda: ec.set_wifi_config(dev_id, False, ec.WiFiSecurity.SECURITY_NONE, "", ""),
         {"wifi_config": {"band_40mhz": {}, "wpa_config": {}}}),
    ]:
        msg_id = await bounded(call())
        expected.append(pb2().AppBle(msg_id=msg_id, **fields))
    ids = [m.msg_id for m in expected]
    assert ids == list(range(ids[0], ids[0] + len(ids)))

    writes = pieces(bluez, tx)
    assert all(options == {"type": "command"} for _, options in writes)
    assert all(1 <= len(piece) <= 20 for piece, _ in writes)
    got = decode_frames(b"".join(piece for piece, _ in writes))
    assert got == expected
    # Presence, not only values: band_40mhz and wpa_config are there even when empty.
    assert got[-1].wifi_config.HasField("band_40mhz") and got[-1].wifi_config.HasField("wpa_config")
    assert not any(m.HasField("ota_cfg") for m in got)

    # The Info record of set_wifi_config leaves the password out; the frame carries it.
    records = [r.getMessage() for r in caplog.records if r.getMessage().startswith("encode_app_to_ble")]
    assert any("home-net" in r for r in records)
    assert not any("pass phrase" in r or "password" in r for r in records)
    bluez.remove_device(path)


async def test_concurrent_requests_never_interleave_and_a_bad_id_uses_its_id(bluez):
    await ready(bluez)
    path, dev_id = await connected(bluez, "C0:00:00:00:05:01")
    tx = bluez.char_path(path, VRDL_WRITE)
    ec = ze.eeg_cap
    long_ssid = "s" * 70
    ids = await bounded(asyncio.gather(
        ec.set_wifi_config(dev_id, True, ec.WiFiSecurity.SECURITY_OPEN, long_ssid, "a" * 40),
        ec.set_ble_device_info(dev_id, "m" * 50, "n" * 50),
        ec.get_wifi_status(dev_id)))
    got = decode_frames(b"".join(piece for piece, _ in pieces(bluez, tx)))
    assert sorted(m.msg_id for m in got) == sorted(ids)
    assert len(pieces(bluez, tx)) > 6

    # With an adapter stored, an id that is not UUID text fails the awaitable; its id is used up.
    with pytest.raises(Exception, match="UUID"):
        await bounded(ec.get_ble_device_info("cap-7"))
    after = await bounded(ec.get_wifi_status(dev_id))
    assert after == max(ids) + 2
    bluez.remove_device(path)


async def test_a_request_cancelled_while_it_waits_for_the_write_lock_writes_nothing(bluez):
    await ready(bluez)
    path, dev_id = await connected(bluez, "C0:00:00:00:05:02")
    tx = bluez.char_path(path, VRDL_WRITE)
    bluez.set_failure(tx, "WriteDelay", "0.5")
    ec = ze.eeg_cap
    first = asyncio.ensure_future(ec.get_wifi_status(dev_id))
    await asyncio.sleep(0.1)  # the first write is on its way and holds the lock
    second = asyncio.ensure_future(ec.get_wifi_config(dev_id))
    await asyncio.sleep(0.1)
    second.cancel()
    first_id = await bounded(first)
    bluez.set_failure(tx, "WriteDelay", "")
    third_id = await bounded(ec.get_ble_device_info(dev_id))
    # The cancelled request had taken its id, and wrote nothing.
    assert third_id == first_id + 2
    got = decode_frames(b"".join(piece for piece, _ in pieces(bluez, tx)))
    assert [m.msg_id for m in got] == [first_id, third_id]
    bluez.remove_device(path)


async def test_request_to_a_device_that_is_not_connected_resolves_to_its_id(bluez, caplog):
    await ready(bluez)
    path = bluez.add_device("C0:00:00:00:06:01")
    first = await bounded(ze.eeg_cap.get_wifi_status(peripheral_id("C0:00:00:00:06:01")))
    second = await bounded(ze.eeg_cap.get_wifi_status(peripheral_id("C0:00:00:00:06:01")))
    assert second == first + 1
    assert any(r.getMessage().startswith("TX characteristic not found for peripheral") for r in caplog.records)
    bluez.remove_device(path)


# --- Callbacks ---------------------------------------------------------------------------------


async def test_callbacks_that_raise_and_none_are_logged_and_delivery_goes_on(bluez, caplog):
    await ready(bluez)
    path, dev_id = await connected(bluez, "C0:00:00:00:07:01")
    data_char = bluez.char_path(path, VRDL_DATA)
    seen = []

    def raising(i, data):
        seen.append(data)
        raise ValueError("x")

    try:
        ble.set_received_data_callback(raising)
        bluez.notify(data_char, b"\x01")
        bluez.notify(data_char, b"\x02")
        await eventually(lambda: len(seen) == 2, "both notifications despite the error")

        def error_records():
            return [r for r in caplog.records if r.name == CALLBACK_LOGGER and r.levelno == logging.ERROR]

        # The record of a failed call is emitted after the callback returns.
        await eventually(lambda: len(error_records()) >= 2, "a record for each failed call")
        errors = error_records()
        assert len(errors) == 2
        text = errors[0].getMessage()
        assert text.startswith("Error calling callback: ")
        assert "<class 'ValueError'>" in text and "ValueError('x')" in text and "<traceback object" in text

        caplog.clear()
        assert ble.set_received_data_callback(None) is None
        bluez.notify(data_char, b"\x03")
        await eventually(lambda: any(r.name == CALLBACK_LOGGER for r in caplog.records), "the TypeError record")
        (record,) = [r for r in caplog.records if r.name == CALLBACK_LOGGER]
        text = record.getMessage()
        assert "<class 'TypeError'>" in text and "traceback: None" in text

        # A callback that installs another one: the next event goes to the new one.
        second = []

        def swapping(i, data):
            ble.set_received_data_callback(lambda i, d: second.append(d))

        ble.set_received_data_callback(swapping)
        bluez.notify(data_char, b"\x04")
        bluez.notify(data_char, b"\x05")
        await eventually(lambda: second == [b"\x05"], "delivery to the newly set callback")
    finally:
        ble.set_received_data_callback(DATA)
        bluez.remove_device(path)


# --- The example -------------------------------------------------------------------------------


def test_the_bluetooth_example_runs_against_the_mock(bluez):
    path = bluez.add_device("C0:00:00:00:08:01", mdata={KV_COMPANY: b"\x4b\x00"})
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "ble_stream.py")
    feeder = threading.Thread(target=_feed_example, args=(bluez, path), daemon=True)
    feeder.start()
    r = subprocess.run([sys.executable, "-P", example, "--seconds", "2", "--scan-seconds", "2"],
                       capture_output=True, text=True, timeout=60)
    feeder.join(10)
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "found 00000000-0000-0000-0000-c00000000801" in out
    assert "device info: Kelvora ZC-32" in out
    assert "battery: 75 %" in out
    assert "received " in out
    bluez.remove_device(path)


def _feed_example(bluez, path):
    """Plays the cap while the example runs: battery and data notifications once it is connected."""
    import time
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        data = bluez.char_path(path, VRDL_DATA)
        if not data:
            bluez.advertise(path, mdata={KV_COMPANY: b"\x4b\x00"}, rssi=-58)
        elif bool(bluez.device_property(path, "Connected")):
            time.sleep(0.3)
            try:
                bluez.notify(bluez.char_path(path, BATTERY_LEVEL), b"\x4b")
                reply = frame(pb2().BleApp(msg_id=1, wifi_status=2).SerializeToString(), BLE, APP)
                for _ in range(5):
                    for start in range(0, len(reply), 20):
                        bluez.notify(data, reply[start:start + 20])
                    time.sleep(0.1)
            except Exception:
                pass
            return
        time.sleep(0.1)


def test_a_forked_child_opens_its_own_connection_and_the_parent_keeps_its_own(bluez):
    first = bluez.add_device("C0:00:00:00:0F:01")
    second = bluez.add_device("C0:00:00:00:0F:02")
    r = run_child(f"""
        import asyncio, json, os, time
        import ze_zidev_ivo as ze
        from fixtures.bluez_bus import VRDL_DATA
        from fixtures.forking import fork_child, wait_child

        FIRST, SECOND = "00000000-0000-0000-0000-c00000000f01", "00000000-0000-0000-0000-c00000000f02"
        states, data = [], []
        ze.ble.set_connection_state_callback(lambda dev_id, state: states.append((dev_id, state)))
        ze.ble.set_received_data_callback(lambda dev_id, d: data.append((dev_id, list(d))))

        def until(predicate, limit=5.0):
            deadline = time.monotonic() + limit
            while not predicate() and time.monotonic() < deadline:
                time.sleep(0.01)
            return predicate()

        async def bounded(awaitable):
            return list(await asyncio.wait_for(awaitable, 5))

        async def connect_first():
            await bounded(ze.ble.init_adapter())
            await bounded(ze.ble.connect(FIRST))
        asyncio.run(connect_first())
        assert until(lambda: (FIRST, 1) in states), states

        def child():
            async def main():
                out = {{"connect before init": await bounded(ze.ble.connect(SECOND))}}
                out["init"] = await bounded(ze.ble.init_adapter())
                out["connect"] = await bounded(ze.ble.connect(SECOND))
                return out
            out = asyncio.run(main())
            out["connected"] = until(lambda: (SECOND, 1) in states)
            print(json.dumps(out), flush=True)
            return 5

        outcome = wait_child(fork_child(child), 10)
        # The parent's connection still delivers its notifications.
        import dbus
        bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        root = bus.get_object("org.bluez", "/")
        objs = root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
        char = next(p for p, i in objs.items() if p.startswith("{first}/")
                    and "org.bluez.GattCharacteristic1" in i
                    and i["org.bluez.GattCharacteristic1"]["UUID"] == VRDL_DATA)
        root.Notify(char, [1, 2, 3], dbus_interface="org.bluez.Mock")
        until(lambda: data)
        print(json.dumps({{"outcome": outcome, "data": data}}))
    """, timeout=60)
    assert r.returncode == 0, r.stderr
    child, parent = (json.loads(line) for line in r.stdout.splitlines()[-2:])
    assert parent["outcome"][0] == 5, r.stderr
    assert child == {"connect before init": [], "init": [], "connect": [], "connected": True}
    assert parent["data"] == [["00000000-0000-0000-0000-c00000000f01", [1, 2, 3]]]
    bluez.remove_device(first)
    bluez.remove_device(second)
