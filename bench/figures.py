"""Number formatting and target marks shared by the benchmark scripts."""

import time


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
