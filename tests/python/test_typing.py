"""The stub of quelm._quelm_engine against the built module: stubtest
finds no difference, users' code type-checks under mypy --strict, and
every native text signature is one inspect can read."""

import inspect
import os
import subprocess
import sys

import pytest

import quelm._quelm_engine as engine

HERE = os.path.dirname(os.path.abspath(__file__))
MYPY_TIMEOUT = 600  # seconds; a cold mypy cache takes a while on a busy machine

mypy = pytest.importorskip("mypy", reason="mypy is in requirements-dev.txt")


def run_mypy(module: str, *args: str, cwd) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", module, *args], capture_output=True, text=True,
                          timeout=MYPY_TIMEOUT, cwd=cwd)


def test_stubtest_finds_no_difference(tmp_path):
    done = run_mypy("mypy.stubtest", "quelm._quelm_engine", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_usage_type_checks_strictly(tmp_path):
    done = run_mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                    os.path.join(HERE, "typing", "usage.py"), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def native_callables():
    """(qualified name, object) of every module function, class and class
    member that carries a text signature."""
    for name, obj in vars(engine).items():
        if inspect.isclass(obj) and obj.__module__ == engine.__name__:
            members = [(f"{name}.{member_name}", member) for member_name, member in vars(obj).items()]
            yield from ((n, m) for n, m in [(name, obj), *members] if has_text_signature(m))
        elif callable(obj) and has_text_signature(obj):
            yield name, obj


def has_text_signature(obj) -> bool:
    return getattr(obj, "__text_signature__", None) is not None


@pytest.mark.parametrize("name, obj", list(native_callables()), ids=lambda v: v if isinstance(v, str) else "")
def test_text_signatures_are_readable(name, obj):
    signature = inspect.signature(obj)
    assert all(p.name.isidentifier() for p in signature.parameters.values()), (name, signature)
