"""eeg_cap.start_scan / stop_scan as Python sees them before anything is sent: their place in the
submodule, their signatures and the argument checks. Discovery itself is in test_mdns.py."""

import pytest

import ze_zidev_ivo

ec = ze_zidev_ivo.eeg_cap


def test_place_signatures_and_docs():
    assert ec.__all__[12:14] == ["start_scan", "stop_scan"]
    assert ec.start_scan.__text_signature__ == "(with_sn=None)"
    assert ec.stop_scan.__text_signature__ == "()"
    for fn in (ec.start_scan, ec.stop_scan):
        assert fn.__doc__ is None
        assert fn.__module__ == "eeg_cap"


@pytest.mark.parametrize("call, error, text", [
    (lambda: ec.start_scan("SN\0tail"), ValueError, "with_sn"),
    (lambda: ec.start_scan(with_sn="\0"), ValueError, "with_sn"),
    (lambda: ec.start_scan(42), TypeError, "with_sn"),
    (lambda: ec.start_scan(b"SN"), TypeError, "with_sn"),
    (lambda: ec.start_scan("\udcff"), UnicodeEncodeError, ""),
    (lambda: ec.start_scan(None, None), TypeError, ""),
    (lambda: ec.start_scan(sn="x"), TypeError, "sn"),
    (lambda: ec.stop_scan(None), TypeError, ""),
])
def test_argument_errors_raise_at_the_call(call, error, text):
    # No event loop runs here: these must fail before an awaitable (or the daemon) exists.
    with pytest.raises(error, match=text):
        call()


def test_without_event_loop_asyncio_refuses():
    with pytest.raises(RuntimeError, match="no running event loop"):
        ec.stop_scan()
