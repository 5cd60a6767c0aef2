"""The typed stub shipped with the module against the imported module: names, order, signatures."""
import ast
import inspect
import pathlib
import subprocess
import sys
import textwrap

import pytest

import ze_zidev_ivo
from test_surface import NOT_BUILT, RECORDS

SITE = pathlib.Path(ze_zidev_ivo.__file__).parent
STUB = SITE / "ze_zidev_ivo.pyi"
STUB_PACKAGE = SITE / "ze_zidev_ivo-stubs" / "__init__.pyi"
TREE = ast.parse(STUB.read_text())
TOP = {n.name: n for n in TREE.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
# ble: _BleModule -> the class body that stands for the submodule
SUBMODULES = {n.target.id: TOP[n.annotation.id] for n in TREE.body if isinstance(n, ast.AnnAssign)}


def stub_all():
    node = next(n for n in TREE.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__")
    return ast.literal_eval(node.value)


def members(body):
    """Classes and functions of a stub body, in order (private helpers left out)."""
    return [n for n in body if isinstance(n, (ast.ClassDef, ast.FunctionDef)) and not n.name.startswith("_")]


def decorators(node):
    return {d.id if isinstance(d, ast.Name) else d.attr for d in node.decorator_list}


def stub_params(fn, method):
    args = fn.args
    assert not args.posonlyargs and not args.kwonlyargs and not args.vararg and not args.kwarg, fn.name
    names = [a.arg for a in args.args][1 if method else 0:]
    with_default = names[len(names) - len(args.defaults):] if args.defaults else []
    assert all(isinstance(d, ast.Constant) and d.value is None for d in args.defaults), fn.name
    return names, set(with_default)


def runtime_params(f, method):
    shown = list(inspect.signature(f).parameters.values())[1 if method else 0:]
    return [p.name for p in shown], {p.name for p in shown if p.default is not p.empty}


def check_class(node, cls):
    body = node.body
    methods = [n for n in body if isinstance(n, ast.FunctionDef) and not n.name.startswith("__")
               and "property" not in decorators(n)]
    props = [n.name for n in body if isinstance(n, ast.FunctionDef) and "property" in decorators(n)]
    class_vars = [n.target.id for n in body if isinstance(n, ast.AnnAssign)
                  and isinstance(n.annotation, ast.Subscript) and n.annotation.value.id == "ClassVar"]
    dunders = {n.name for n in body if isinstance(n, ast.FunctionDef) and n.name.startswith("__")}
    attrs = vars(cls)
    runtime_methods = [k for k, v in attrs.items() if type(v).__name__ == "method_descriptor"]
    built_methods = [m.name for m in methods if f"{cls.__name__}.{m.name}" not in NOT_BUILT]
    assert built_methods == runtime_methods
    for m in methods:
        if m.name in runtime_methods:
            assert stub_params(m, True) == runtime_params(attrs[m.name], True), m.name
    assert props == [k for k, v in attrs.items() if type(v).__name__ == "getset_descriptor"]
    # Members named None cannot be written in a stub.
    assert class_vars == [k for k, v in attrs.items() if type(v) is cls and k != "None"]
    assert ("__init__" in dunders) == (cls.__text_signature__ is not None)
    if cls.__text_signature__ is not None:
        init = next(n for n in body if isinstance(n, ast.FunctionDef) and n.name == "__init__")
        assert stub_params(init, True) == runtime_params(cls, False)
    assert {"__aiter__", "__anext__"} <= dunders if hasattr(cls, "__anext__") else not dunders & {"__aiter__"}
    is_enum = any(isinstance(b, ast.Name) and b.id == "_Enum" for b in node.bases)
    assert is_enum == bool([v for v in attrs.values() if type(v) is cls])
    assert "final" in decorators(node)


def check_function(node, f, method=False):
    assert stub_params(node, method) == runtime_params(f, method), node.name


def module_cases():
    yield pytest.param(ze_zidev_ivo, TREE.body, "ze_zidev_ivo", id="ze_zidev_ivo")
    for name, node in SUBMODULES.items():
        yield pytest.param(getattr(ze_zidev_ivo, name), node.body, name, id=name)


def test_stub_is_shipped_in_both_forms():
    assert STUB.read_text() == STUB_PACKAGE.read_text()
    assert stub_all() == ze_zidev_ivo.__all__
    assert list(SUBMODULES) == ["ble", "eeg_cap"]


@pytest.mark.parametrize("module,body,name", list(module_cases()))
def test_stub_matches_the_module(module, body, name):
    stub_names = [n.name for n in members(body)]
    if name == "ze_zidev_ivo":
        stub_names = [n for n in stub_all() if n in stub_names or n in SUBMODULES]
        assert [n.name for n in members(body) if "type_check_only" not in decorators(n)] == \
            [n for n in stub_all() if n not in SUBMODULES]
    missing = [n for n in stub_names if not hasattr(module, n)]
    assert all(f"{name}.{n}" in NOT_BUILT for n in missing), missing
    assert module.__all__ == [n for n in stub_names if n not in missing]
    for node in members(body):
        if node.name in missing or "type_check_only" in decorators(node):
            continue
        value = getattr(module, node.name)
        if isinstance(node, ast.ClassDef):
            check_class(node, value)
        else:
            assert "staticmethod" in decorators(node) or name == "ze_zidev_ivo"
            check_function(node, value)


def test_stub_records_match_the_table():
    for entry in RECORDS:
        node = TOP[entry.name]
        assert "type_check_only" in decorators(node)
        assert [n.name for n in node.body if "property" in decorators(n)] == list(entry.getters)


def test_type_checker_sees_the_api(tmp_path):
    good = tmp_path / "good.py"
    good.write_text(textwrap.dedent("""
        from ze_zidev_ivo import MessageParser, MsgType, PyTcpClient, ble, eeg_cap

        async def main() -> None:
            parser = MessageParser("dev-1", MsgType.Zorven)
            client = PyTcpClient("127.0.0.1", 9)
            await client.connect(parser)
            msg_id: int = await client.set_eeg_config(
                eeg_cap.EegSampleRate.SR_250Hz, eeg_cap.EegSignalGain.GAIN_24, eeg_cap.EegSignalSource.NORMAL)
            rows: list[list[float]] = eeg_cap.get_eeg_buffer(10, True)
            await ble.start_scan(["0000180d-0000-1000-8000-00805f9b34fb"])
            out: list[float] = eeg_cap.BandPassFilter(250.0, 1.0, 30.0).filter([1.0, 2.0])
            addr, port = await eeg_cap.start_scan(with_sn="SN1")
            await client.start_leadoff_check(True, eeg_cap.LeadOffFreq.Dc, eeg_cap.LeadOffCurrent.Cur6nA)
    """))
    bad = tmp_path / "bad.py"
    bad.write_text(textwrap.dedent("""
        import ze_zidev_ivo.ble
        from ze_zidev_ivo import NoiseTypes, eeg_cap
        eeg_cap.get_eeg_buffer("10", 1)
        eeg_cap.set_env_noise_filter_cfg(eeg_cap.EegSignalGain.GAIN_1, 250.0)
    """))
    mypy = ["/usr/bin/python3", "-m", "mypy", "--python-executable", sys.executable, "--no-incremental",
            "--cache-dir", str(tmp_path / "cache")]
    result = subprocess.run(mypy + ["--strict", str(good)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout
    result = subprocess.run(mypy + [str(bad)], capture_output=True, text=True, timeout=120)
    lines = [line.split(": error: ")[0].rsplit(":", 1)[1] for line in result.stdout.splitlines() if ": error: " in line]
    assert lines == ["2", "4", "4", "5"], result.stdout
    assert 'module named "ze_zidev_ivo.ble"' in result.stdout
