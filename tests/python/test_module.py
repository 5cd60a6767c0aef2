"""Module start-up: attributes, submodules, get_bytes, the logging bridge, interpreter exit."""
import inspect
import logging
import sys

import pytest

import ze_zidev_ivo
from fixtures.common import run_python

TOP_LEVEL = [
    "MsgType", "NoiseTypes", "DownsamplingOperations",
    "get_bytes", "ble", "eeg_cap",
]


def test_all_lists_the_attributes_in_order():
    # Later classes (MessageParser, ...) are inserted before get_bytes; keep this a subsequence check.
    names = ze_zidev_ivo.__all__
    assert [n for n in names if n in TOP_LEVEL] == TOP_LEVEL
    assert names[-3:] == ["get_bytes", "ble", "eeg_cap"]
    for name in names:
        assert hasattr(ze_zidev_ivo, name)


@pytest.mark.parametrize("name", ["ble", "eeg_cap"])
def test_submodules_are_attributes_only(name):
    sub = getattr(ze_zidev_ivo, name)
    assert type(sub) is type(sys)
    assert sub.__name__ == name
    assert f"ze_zidev_ivo.{name}" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        __import__(f"ze_zidev_ivo.{name}")
    # The from-import of the name works through the attribute.
    namespace = {}
    exec(f"from ze_zidev_ivo import {name} as sub", namespace)
    assert namespace["sub"] is sub


def test_submodule_tables_start_with_their_enum_classes():
    assert ze_zidev_ivo.ble.__all__[:2] == ["CentralAdapterState", "ConnectionState"]
    assert ze_zidev_ivo.eeg_cap.__all__[:8] == [
        "EegSampleRate", "EegSignalGain", "EegSignalSource", "ImuSampleRate",
        "WiFiSecurity", "LeadOffChip", "LeadOffFreq", "LeadOffCurrent",
    ]
    assert not hasattr(ze_zidev_ivo.eeg_cap, "NoiseTypes")


def test_get_bytes(caplog):
    with caplog.at_level(logging.INFO, logger="ze_zidev_ivo"):
        assert ze_zidev_ivo.get_bytes() == "hello_python"
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("ze_zidev_ivo.python.py_mod", logging.INFO, "data len: 108")
    ]
    record = caplog.records[0]
    assert record.pathname.endswith("src/python/py_mod.cpp") and record.lineno == 105
    f = ze_zidev_ivo.get_bytes
    assert f.__text_signature__ == "()" and f.__doc__ is None
    assert f.__module__ == "ze_zidev_ivo"
    assert str(inspect.signature(f)) == "()"
    with pytest.raises(TypeError):
        f(1)
    with pytest.raises(TypeError):
        f(x=1)


def test_reimport_returns_the_same_module():
    import importlib
    assert importlib.import_module("ze_zidev_ivo") is ze_zidev_ivo


def test_version_record_at_info_only():
    result = run_python("""
        import logging
        logging.basicConfig(level=logging.INFO, format="%(name)s|%(levelno)s|%(lineno)s|%(message)s")
        import ze_zidev_ivo
        import importlib, sys
        del sys.modules["ze_zidev_ivo"]
        importlib.import_module("ze_zidev_ivo")  # the body does not run again
    """)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == ["ze_zidev_ivo.python.py_mod|20|33|ze_zidev_ivo version: 0.2.7"]

    result = run_python("import logging; logging.basicConfig(); import ze_zidev_ivo")
    assert result.returncode == 0 and result.stderr == ""


def test_no_trace_record_ever_reaches_python():
    # Level 1 lets everything through on the Python side; the Trace records of start-up still stay out.
    result = run_python("""
        import logging
        logging.basicConfig(level=1, format="%(levelno)s|%(message)s")
        import ze_zidev_ivo
    """)
    assert result.returncode == 0, result.stderr
    assert "Registering child module" not in result.stderr
    assert result.stderr.splitlines() == ["20|ze_zidev_ivo version: 0.2.7"]


def test_enabled_levels_are_cached_per_target():
    result = run_python("""
        import logging
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.WARNING)
        import ze_zidev_ivo
        ze_zidev_ivo.get_bytes()            # target looked up: Info disabled, for good
        logging.getLogger().setLevel(logging.INFO)
        ze_zidev_ivo.get_bytes()
        print(records)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"

    result = run_python("""
        import logging
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.INFO)
        import ze_zidev_ivo                 # version record: Info enabled, for good
        logging.getLogger().setLevel(logging.ERROR)
        ze_zidev_ivo.get_bytes()
        print(records)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['ze_zidev_ivo version: 0.2.7', 'data len: 108']"


def test_failing_handler_never_breaks_the_emitter(caplog, monkeypatch):
    class Boom(logging.Handler):
        def emit(self, record):
            raise ValueError("handler broke")

        def handleError(self, record):
            raise

    class BadFilter(logging.Filter):
        def filter(self, record):
            raise ValueError("filter broke")

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(str(u.exc_value)))
    logger = logging.getLogger("ze_zidev_ivo.python.py_mod")
    for broken in [Boom(), BadFilter()]:
        add, remove = (logger.addHandler, logger.removeHandler) if isinstance(broken, logging.Handler) \
            else (logger.addFilter, logger.removeFilter)
        add(broken)
        try:
            assert ze_zidev_ivo.get_bytes() == "hello_python"
        finally:
            remove(broken)
    assert reported == ["handler broke", "filter broke"]
    with caplog.at_level(logging.INFO, logger="ze_zidev_ivo"):
        ze_zidev_ivo.get_bytes()
    assert [r.getMessage() for r in caplog.records] == ["data len: 108"]


def test_logging_not_importable_fails_the_import():
    result = run_python("""
        import sys
        sys.modules["logging"] = None
        try:
            import ze_zidev_ivo
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert result.returncode == 0, result.stderr
    assert "Failed to initialize python logging" in result.stdout


@pytest.mark.parametrize("code", [
    "import ze_zidev_ivo",
    "import ze_zidev_ivo, logging; logging.basicConfig(level=logging.DEBUG); ze_zidev_ivo.get_bytes()",
    "import ze_zidev_ivo, sys; g = ze_zidev_ivo.eeg_cap.EegSignalGain(3); sys.exit(3)",
])
def test_interpreter_exits_promptly_with_its_code(code):
    result = run_python(code, timeout=20)
    assert result.returncode == (3 if "exit(3)" in code else 0), result.stderr
    assert "Traceback" not in result.stderr and "Fatal" not in result.stderr
