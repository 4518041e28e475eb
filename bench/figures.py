"""Number formatting, target marks and the closing of a run, shared by the
benchmark scripts."""

import contextlib
import json
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path


def human(value: float, unit: str = "") -> str:
    """1234567 -> "1.23M", 4321 -> "4.32k", 12 -> "12" (then `unit`)."""
    for suffix, scale in (("M", 1e6), ("k", 1e3)):
        if value >= scale:
            return f"{value / scale:.2f}{suffix}{unit}"
    return f"{value:.0f}{unit}"


def mark(ratio: float, target: float, misses: list, what: str, at_most: bool = False, digits: int = 2) -> str:
    """"[target >=5x: met]" for a ratio against its target; a miss is also
    added to `misses` as one line for the summary."""
    sign = "<=" if at_most else ">="
    met = ratio <= target if at_most else ratio >= target
    if not met:
        misses.append(f"{what}: {ratio:.{digits}f}x, target {sign} {target:g}x")
    return f"[target {sign}{target:g}x: {'met' if met else 'MISSED'}]"


def print_targets(misses: list, began: float, suffix: str = "") -> None:
    """The closing lines of a run: the targets missed, one per line, and the
    time the run took since `began` (time.monotonic())."""
    print(f"targets: {len(misses)} missed" + (":" if misses else ""))
    for miss in misses:
        print("  " + miss)
    print(f"timed in {time.monotonic() - began:.0f} s{suffix}")


@contextlib.contextmanager
def work_dir(log_dir: Path | None, prefix: str) -> Iterator[Path]:
    """Where a run keeps its servers' logs: `log_dir` when given (kept),
    otherwise a temporary folder removed at the end."""
    with tempfile.TemporaryDirectory(prefix=prefix) as tmpdir:
        if log_dir:
            log_dir.mkdir(parents=True, exist_ok=True)
            yield log_dir.resolve()
        else:
            yield Path(tmpdir)


def finish(misses: list, began: float, errors: dict, json_path: Path | None, settings: dict, rows: list) -> int:
    """Ends a run: the JSON results when asked for (`rows`, one dict per
    measurement, and the errors by (scenario, server)), the targets missed,
    and the exit status (1 when a measurement failed)."""
    if json_path:
        document = {
            "settings": {k: (str(v) if isinstance(v, Path) else v) for k, v in settings.items()},
            "results": rows,
            "errors": [{"scenario": k, "server": lb, "error": e} for (k, lb), e in errors.items()],
        }
        json_path.write_text(json.dumps(document, indent=2))
    print()
    print_targets(misses, began)
    return 1 if errors else 0
