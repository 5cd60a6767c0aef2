"""How the mDNS tests get their network namespace (tests/python/run_mdns_netns, fixtures/netns.py),
against a stand-in `unshare` on PATH that records every call, refuses the forms it is not told to
allow and runs nothing: no namespace is made and no packet sent here."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from fixtures import netns

REPO = pathlib.Path(__file__).resolve().parents[2]
ROOT = os.geteuid() == 0

FAKE_UNSHARE = """#!{python}
import json, os, sys
with open(os.environ["FAKE_UNSHARE_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\\n")
if sys.argv[1] not in os.environ["FAKE_UNSHARE_ALLOWS"].split():
    sys.exit("unshare: unshare failed: Operation not permitted")
"""


@pytest.fixture
def fake_unshare(tmp_path, monkeypatch):
    """Puts the stand-in first on PATH; returns a function that sets which options it allows."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "unshare").write_text(FAKE_UNSHARE.format(python=sys.executable))
    (bin_dir / "unshare").chmod(0o755)
    log = tmp_path / "unshare.log"
    log.touch()
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("FAKE_UNSHARE_LOG", str(log))
    monkeypatch.delenv(netns.SKIP_VARIABLE, raising=False)
    netns.probe.cache_clear()

    def allow(options):
        monkeypatch.setenv("FAKE_UNSHARE_ALLOWS", " ".join(options))
        return lambda: [json.loads(line) for line in log.read_text().splitlines()]
    yield allow
    netns.probe.cache_clear()


# allowed forms, opted out -> how the runner ends, the calls of unshare after its probes
RUNNER_CASES = [
    pytest.param(["-rn", "-n"], False, "runs", ["-rn"], id="user-namespace"),
    pytest.param(["-n"], False, "runs" if ROOT else "fails", ["-n"] if ROOT else [],
                 id="no-user-namespace"),
    pytest.param([], False, "fails", [], id="no-namespace"),
    pytest.param([], True, "skips", [], id="no-namespace-opted-out"),
    pytest.param(["-rn", "-n"], True, "skips", [], id="opted-out"),
]


@pytest.mark.parametrize("allowed,opt_out,outcome,runs_with", RUNNER_CASES)
def test_runner_picks_a_namespace_or_says_why_not(fake_unshare, monkeypatch, allowed, opt_out, outcome,
                                                  runs_with):
    calls = fake_unshare(allowed)
    if opt_out:
        monkeypatch.setenv(netns.SKIP_VARIABLE, "1")
    r = subprocess.run([str(REPO / "tests/python/run_mdns_netns"), "-x"], capture_output=True, text=True,
                       timeout=60)
    probes = [c for c in calls() if c[1:] == ["true"]]
    runs = [c for c in calls() if c[1:] != ["true"]]
    assert [c[0] for c in runs] == runs_with
    for c in runs:
        assert c[1:3] == ["bash", "-c"] and c[4:] == ["run_mdns_netns", "-x"], c
    if outcome == "runs":
        assert r.returncode == 0, r.stderr
    elif outcome == "fails":
        assert r.returncode != 0
        assert "Operation not permitted" in r.stderr and "ZE_SKIP_NETNS_TESTS=1" in r.stderr, r.stderr
        assert [c[0] for c in probes] == (["-rn", "-n"] if ROOT else ["-rn"])
    else:
        assert r.returncode == 0, r.stderr
        assert "SKIPPED" in r.stdout and "passed" not in r.stdout
        assert probes == []


# allowed forms, opted out -> what a test that needs a namespace gets
REQUIRE_CASES = [
    pytest.param(["-rn", "-n"], False, ["unshare", "-rn"], id="user-namespace"),
    pytest.param(["-n"], False, ["unshare", "-n"] if ROOT else pytest.fail.Exception, id="no-user-namespace"),
    pytest.param([], False, pytest.fail.Exception, id="no-namespace"),
    pytest.param([], True, pytest.skip.Exception, id="no-namespace-opted-out"),
    pytest.param(["-rn"], True, pytest.skip.Exception, id="opted-out"),
]


@pytest.mark.parametrize("allowed,opt_out,want", REQUIRE_CASES)
def test_a_test_that_needs_a_namespace_gets_one_fails_or_is_skipped(fake_unshare, monkeypatch, allowed,
                                                                    opt_out, want):
    fake_unshare(allowed)
    if opt_out:
        monkeypatch.setenv(netns.SKIP_VARIABLE, "1")
    if isinstance(want, list):
        assert netns.require() == want
        return
    with pytest.raises(want) as raised:
        netns.require()
    assert "ZE_SKIP_NETNS_TESTS" in str(raised.value)
    if want is pytest.fail.Exception:
        assert "Operation not permitted" in str(raised.value)
