"""eeg_cap.start_scan / stop_scan against python-zeroconf responders and a hand-made one.

Runs only inside the network namespace that tests/python/run_mdns_netns creates: elsewhere the
module is skipped before anything is sent, and inside it refuses to run if any interface but the
namespace's own lo and veth pair is visible.
"""

import asyncio
import json
import os
import select
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

if os.environ.get("ZE_MDNS_NETNS") != "1":
    pytest.skip("mDNS tests run only inside tests/python/run_mdns_netns", allow_module_level=True)

_VISIBLE = sorted(name for _, name in socket.if_nameindex())
if _VISIBLE != ["lo", "va", "vb"]:
    pytest.exit(f"refusing to send mDNS: interfaces {_VISIBLE} are visible, expected only lo, va, vb",
                returncode=3)

import ze_zidev_ivo  # noqa: E402

ec = ze_zidev_ivo.eeg_cap
TYPE = "_kelvora-eeg._tcp.local."
LOGGER = "ze_zidev_ivo.utils.mdns"
RESPONDER = Path(__file__).parent / "fixtures" / "mdns_responder.py"
LATE_TXT_RESPONDER = Path(__file__).parent / "fixtures" / "mdns_late_txt_responder.py"
WAIT = 15  # seconds; every wait below is bounded by it


class Responders:
    """python-zeroconf processes, each announcing some services until the test ends."""

    def __init__(self):
        self.procs = []
        self.count = 0

    def start(self, *services, ip_version="all"):
        specs = []
        for s in services:
            self.count += 1
            spec = {"name": s.get("name", f"cap-{os.getpid()}-{self.count}"),
                    "port": s.get("port", 4000 + self.count),
                    "addresses": s.get("addresses", ["198.51.100.2"]),
                    "properties": {k: (None if v is None else v.hex())
                                   for k, v in s.get("properties", {}).items()}}
            specs.append(spec)
        proc = subprocess.Popen([sys.executable, str(RESPONDER), json.dumps(specs), ip_version],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(proc)
        ready, _, _ = select.select([proc.stdout], [], [], WAIT)
        assert ready and proc.stdout.readline().strip() == "registered", "responder did not register"
        return specs if len(specs) > 1 else specs[0]

    def close(self):
        for p in self.procs:
            p.stdin.close()
        for p in self.procs:
            try:
                p.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        # The goodbyes are on their way; let the querier take them before the next test.
        time.sleep(0.3)


@pytest.fixture
def responders():
    r = Responders()
    yield r
    r.close()


@pytest.fixture
def records(caplog):
    caplog.set_level(5, logger=LOGGER)
    return caplog


def texts(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


async def wait_record(caplog, text, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while text not in texts(caplog):
        assert time.monotonic() < deadline, f"no record {text!r}"
        await asyncio.sleep(0.02)


def fullname(spec):
    return f"{spec['name']}.{TYPE}"


async def test_without_serial_number_the_first_resolved_service_is_returned(responders, records):
    cap = responders.start({"port": 4242, "properties": {"sn": b"X1", "model": b"Z"}})
    found = await asyncio.wait_for(ec.start_scan(), WAIT)
    assert found == ("198.51.100.2", 4242)
    assert type(found) is tuple and type(found[0]) is str and type(found[1]) is int
    t = texts(records)
    assert t[0] == "Starting mdns scan"
    assert "Resolved Address: 198.51.100.2" in t
    assert not [x for x in t if x.startswith(("Model: ", "SN: "))]
    resolved = [x for x in texts(records, 10) if "Resolved a new service" in x]
    assert resolved and resolved[0].startswith("At ")
    assert resolved[0].endswith(f": Resolved a new service: \n{fullname(cap)}\n host: {cap['name']}-host.local.\n"
                                " port: 4242")


# (TXT properties of the first service, with_sn, whether it matches). A service that does not
# match is skipped after its "SN: " record, and the scan goes on to a later one without "sn".
SERIAL_CASES = [
    ({"sn": b"B-7", "model": b"M"}, "A-7", False, "B-7"),
    ({"model": b"M"}, "A-7", True, None),
    ({"sn": b"a-7"}, "A-7", False, "a-7"),
    ({"SN": b"A-7"}, "A-7", True, "A-7"),
    ({"sn": None}, "", True, ""),
    ({"sn": b""}, "", True, ""),
    ({"sn": b"\xff\xfe"}, "", True, ""),
    ({"sn": b"\xff\xfe"}, "A-7", False, ""),
]


@pytest.mark.parametrize("properties, with_sn, matches, sn_text", SERIAL_CASES)
async def test_serial_number_rule(responders, records, properties, with_sn, matches, sn_text):
    first = responders.start({"properties": properties})
    scan = asyncio.ensure_future(ec.start_scan(with_sn))
    try:
        if matches:
            assert await asyncio.wait_for(scan, WAIT) == ("198.51.100.2", first["port"])
        else:
            await wait_record(records, f"SN: {sn_text}")
            assert not scan.done()
            later = responders.start({"properties": {"model": b"other"}})
            assert await asyncio.wait_for(scan, WAIT) == ("198.51.100.2", later["port"])
    finally:
        scan.cancel()
    t = texts(records, 20)
    if "model" in properties:
        assert f"Model: {properties['model'].decode()}" in t
    if sn_text is not None:
        assert f"SN: {sn_text}" in t


async def test_service_without_address_is_skipped_with_a_warning(responders, records):
    bare = responders.start({"addresses": []})
    scan = asyncio.ensure_future(ec.start_scan())
    try:
        await wait_record(records, f"No address found for service: {fullname(bare)}")
        assert not scan.done()
        later = responders.start({})
        assert await asyncio.wait_for(scan, WAIT) == ("198.51.100.2", later["port"])
    finally:
        scan.cancel()
    warns = [r for r in records.records if r.name == LOGGER and r.levelno == 30]
    assert warns[0].getMessage() == f"No address found for service: {fullname(bare)}"


class LateTxtResponder:
    """A hand-made responder whose service answers SRV and A at once and TXT only when released."""

    def __init__(self):
        self.procs = []

    def start(self, sn, port):
        spec = {"name": f"late-{os.getpid()}-{len(self.procs)}", "port": port, "address": "198.51.100.2", "sn": sn}
        proc = subprocess.Popen([sys.executable, str(LATE_TXT_RESPONDER), json.dumps(spec)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(proc)
        ready, _, _ = select.select([proc.stdout], [], [], WAIT)
        assert ready and proc.stdout.readline().strip() == "ready", "responder did not start"
        return proc

    @staticmethod
    def release_txt(proc):
        proc.stdin.write("txt\n")
        proc.stdin.flush()

    def close(self):
        """What each responder printed: one "held" or "txt" per TXT question."""
        out = []
        procs, self.procs = self.procs, []
        for p in procs:
            try:
                text, _ = p.communicate(timeout=WAIT)
            except subprocess.TimeoutExpired:
                p.kill()
                text, _ = p.communicate()
            out.append(text.split())
        time.sleep(0.3)  # the goodbye is on its way
        return out


@pytest.fixture
def late_responder():
    r = LateTxtResponder()
    yield r
    r.close()


TXT_DELAY = 3  # seconds after the scan starts


# (with_sn, the "sn" of the late TXT record or None for a TXT of one zero byte, outcome). A scan
# with a serial number takes the service only once its TXT has arrived, and only when the TXT
# allows it; a scan without one takes it at once.
LATE_TXT_CASES = [
    ("OTHER", "LATE-1", "never"),
    ("LATE-1", "LATE-1", "after txt"),
    (None, "LATE-1", "before txt"),
    ("OTHER", None, "after txt"),  # no properties, but a TXT record: no sn, so any serial
]


@pytest.mark.parametrize("with_sn, sn, outcome", LATE_TXT_CASES)
async def test_a_late_txt_record(late_responder, records, with_sn, sn, outcome):
    cap = late_responder.start(sn, 4600)
    start = time.monotonic()
    scan = asyncio.ensure_future(ec.start_scan() if with_sn is None else ec.start_scan(with_sn))
    try:
        if outcome == "before txt":
            assert await asyncio.wait_for(scan, TXT_DELAY) == ("198.51.100.2", 4600)
        else:
            await asyncio.wait({scan}, timeout=TXT_DELAY)
            assert not scan.done(), "taken before its TXT record arrived"
            assert "Resolved Address: 198.51.100.2" in texts(records)
            assert not [x for x in texts(records) if x.startswith(("SN: ", "Model: "))]
            late_responder.release_txt(cap)
            if outcome == "after txt":
                assert await asyncio.wait_for(scan, WAIT) == ("198.51.100.2", 4600)
            else:
                await wait_record(records, f"SN: {sn}")
                await asyncio.wait({scan}, timeout=max(0.0, start + 5 - time.monotonic()))
                assert not scan.done()
    finally:
        scan.cancel()
    if outcome != "before txt":
        # The browser kept asking for the TXT while it was held, and asked again after.
        printed = late_responder.close()[0]
        assert "held" in printed and "txt" in printed, printed
        assert (f"SN: {sn}" in texts(records, 20)) == (sn is not None)


async def test_several_addresses_return_the_first_one_logged(responders, records):
    cap = responders.start({"addresses": ["198.51.100.2", "2001:db8::2", "198.51.100.9"]})
    found = await asyncio.wait_for(ec.start_scan(), WAIT)
    logged = [x.removeprefix("Resolved Address: ") for x in texts(records, 20) if x.startswith("Resolved Address: ")]
    assert sorted(logged) == ["198.51.100.2", "198.51.100.9", "2001:db8::2"]
    assert found == (logged[0], cap["port"])


@pytest.mark.parametrize("address, expected", [
    ("2001:db8::2", "2001:db8::2"),
    ("2001:0db8:0000:0000:0000:0000:0000:0002", "2001:db8::2"),
    ("fe80::1:2", "fe80::1:2"),
])
async def test_ipv6_over_the_veth_pair(responders, records, address, expected):
    cap = responders.start({"addresses": [address], "properties": {"sn": b"v6"}}, ip_version="v6")
    found = await asyncio.wait_for(ec.start_scan("v6"), WAIT)
    assert found == (expected, cap["port"])
    assert "[" not in found[0] and "%" not in found[0]


async def test_two_scans_run_one_after_the_other(responders, records):
    cap = responders.start({"properties": {"sn": b"second"}})
    first = asyncio.ensure_future(ec.start_scan("never"))
    await wait_record(records, "SN: second")
    second = asyncio.ensure_future(ec.start_scan("second"))
    # The second one waits for the lock even though its device is there.
    await asyncio.sleep(1.5)
    assert not second.done()
    assert texts(records).count("Starting mdns scan") == 2
    first.cancel()
    assert await asyncio.wait_for(second, WAIT) == ("198.51.100.2", cap["port"])
    with pytest.raises(asyncio.CancelledError):
        await first


async def test_cancel_then_scan_again(responders, records):
    waiting = asyncio.ensure_future(ec.start_scan("nobody"))
    await asyncio.sleep(0.5)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    cap = responders.start({"properties": {"sn": b"again"}})
    assert await asyncio.wait_for(ec.start_scan("again"), WAIT) == ("198.51.100.2", cap["port"])


def run_python(code, timeout=60, prefix=()):
    return subprocess.run([*prefix, sys.executable, "-P", "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout)


LOG_SETUP = """
    import asyncio, logging, sys, time
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))
    logging.getLogger("ze_zidev_ivo").setLevel(logging.DEBUG)
    logging.getLogger("ze_zidev_ivo").addHandler(Keep())
    import ze_zidev_ivo
    ec = ze_zidev_ivo.eeg_cap
"""


def test_stop_while_scanning_ends_discovery_for_the_process():
    r = run_python(LOG_SETUP + """
    async def main():
        scan = asyncio.ensure_future(ec.start_scan("nobody"))
        await asyncio.sleep(0.5)
        assert await asyncio.wait_for(ec.stop_scan(), 10) == ()
        try:
            await asyncio.wait_for(scan, 10)
        except RuntimeError as e:
            print("scan:", e)
        try:
            await asyncio.wait_for(ec.start_scan(), 10)
        except RuntimeError as e:
            print("later:", e)
        del records[:]
        time.sleep(0.3)
        assert await asyncio.wait_for(ec.stop_scan(), 10) == ()
        print("second stop:", records)
    asyncio.run(main())
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "scan: Failed to scan for mDNS service: No service found"
    assert lines[1].startswith("later: Failed to scan for mDNS service: ")
    second = eval(lines[2].removeprefix("second stop: "))
    assert second[0] == ("INFO", "Stopping mdns scan")
    assert [lvl for lvl, _ in second[1:]] == ["WARNING", "WARNING"]
    assert second[1][1].startswith("Failed to stop browsing: ")
    assert second[2][1].startswith("Failed to shutdown mdns: ")


def test_search_stopped_reaches_the_waiting_scan():
    r = run_python(LOG_SETUP + """
    async def main():
        scan = asyncio.ensure_future(ec.start_scan("nobody"))
        await asyncio.sleep(0.5)
        await ec.stop_scan()
        try:
            await asyncio.wait_for(scan, 10)
        except RuntimeError:
            pass
        print([m for _, m in records if m in ("SearchStopped", "Stopping mdns scan")])
    asyncio.run(main())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['Stopping mdns scan', 'SearchStopped']"


def test_stop_as_first_call_makes_every_later_scan_fail():
    r = run_python(LOG_SETUP + """
    async def main():
        assert await ec.stop_scan() == ()
        for _ in range(2):
            try:
                await asyncio.wait_for(ec.start_scan(), 10)
            except RuntimeError as e:
                print(e)
    asyncio.run(main())
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 2 and all(x.startswith("Failed to scan for mDNS service: ") for x in lines)


def test_exit_with_a_waiting_scan_keeps_the_exit_code():
    start = time.monotonic()
    r = run_python(LOG_SETUP + """
    async def main():
        asyncio.ensure_future(ec.start_scan("nobody"))
        await asyncio.sleep(0.5)
    asyncio.run(main())
    sys.exit(7)
    """)
    assert r.returncode == 7, r.stderr
    assert time.monotonic() - start < 10


def test_a_daemon_that_cannot_start_fails_every_call_alike():
    # In a namespace nested in ours (only a downed lo), where port 5353 is taken without sharing.
    r = run_python(LOG_SETUP + """
    import socket
    held = []
    for family, any_address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        s = socket.socket(family, socket.SOCK_DGRAM)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((any_address, 5353))
        held.append(s)
    async def main():
        for call in (lambda: ec.start_scan(), lambda: ec.stop_scan(), lambda: ec.start_scan("x")):
            try:
                print("resolved", await asyncio.wait_for(call(), 10))
            except Exception as e:
                print(type(e).__name__, "|", e)
    asyncio.run(main())
    """, prefix=["unshare", "-n"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 3 and len(set(lines)) == 1, lines
    name, text = lines[0].split(" | ", 1)
    assert name == "AsyncOperationError"
    assert "5353" in text and "Failed to scan" not in text


def test_a_forked_child_scans_with_a_daemon_of_its_own_while_the_parent_scans(responders):
    # The parent's scan waits on a loop thread when the main thread forks; the child has neither.
    cap = responders.start({"properties": {"sn": b"fork"}})
    r = run_python(LOG_SETUP + f"""
    import json, threading
    sys.path.insert(0, {str(Path(__file__).parent)!r})
    from fixtures.forking import fork_child, wait_child

    async def scan(sn, limit=None):
        return list(await asyncio.wait_for(ec.start_scan(sn), limit))

    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    waiting = asyncio.run_coroutine_threadsafe(scan("nobody"), loop)
    deadline = time.monotonic() + 10
    while ("INFO", "Starting mdns scan") not in records and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.3)

    def child():
        found = asyncio.run(scan("fork", 4))
        async def stop():
            return list(await asyncio.wait_for(ec.stop_scan(), 4))
        stopped = asyncio.run(stop())
        print(json.dumps({{"found": found, "stopped": stopped}}), flush=True)
        return 7

    outcome = wait_child(fork_child(child), 10)
    waiting.cancel()
    again = asyncio.run_coroutine_threadsafe(scan("fork", 10), loop).result(15)
    loop.call_soon_threadsafe(loop.stop)
    print(json.dumps({{"outcome": outcome, "again": again}}))
    """)
    assert r.returncode == 0, r.stderr
    child, parent = (json.loads(line) for line in r.stdout.splitlines()[-2:])
    assert parent["outcome"][0] == 7, r.stderr
    assert child == {"found": ["198.51.100.2", cap["port"]], "stopped": []}
    assert parent["again"] == ["198.51.100.2", cap["port"]]
