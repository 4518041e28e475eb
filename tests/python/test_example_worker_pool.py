"""The worker pool example runs as the README shows it."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "worker_pool.py"


def test_worker_pool_example_runs_every_task():
    result = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("hashed 64 MiB on the pool")
    assert "long job stopped after cancel: True" in lines
    assert "I/O calls finished: ['critical', 'high', 'low', 'normal']" in lines
    assert "'tasks_submitted': 69, 'tasks_completed': 69, 'tasks_failed': 0" in result.stdout
    assert "executor: pow(2, 10) = 1024; same thread: True" in lines
