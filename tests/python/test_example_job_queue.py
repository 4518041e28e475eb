"""The job queue example runs as the README shows it and accounts for every job."""

import pathlib
import re
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "job_queue.py"


def test_job_queue_example_accounts_for_every_job():
    result = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    sent, failures, dead = map(int, re.search(r"sent (\d+), failed attempts (\d+), dead letters (\d+)", result.stdout).groups())
    # 200 jobs; every seventh bounces three times and is dead-lettered.
    assert (sent, failures, dead) == (171, 87, 29)
    assert "after 3 attempts: mailbox user" in result.stdout
    assert "status running, attempts 0" in result.stdout
    assert "'dead_letter': 28, 'completed': 172" in result.stdout
