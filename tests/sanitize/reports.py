"""Reads the reports of a sanitized run (scripts/test_sanitize_binding.sh)
and fails when one concerns the project.

    python tests/sanitize/reports.py REPORT_DIR

- Every AddressSanitizer error (use after free, overflow, ...) counts, and
  every UndefinedBehaviorSanitizer report found in a log: only the
  extension is instrumented, so they are ours or show a misuse we made of
  a library.
- A leak counts when the project allocated the block itself: the first
  frame past the allocator is in the extension. The interpreter keeps much
  of its memory at exit; that is its own and is not counted, even when the
  extension asked it for an object.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

EXTENSION = "_quelm_engine"
ALLOCATORS = re.compile(r"\b(malloc|calloc|realloc|operator new|aligned_alloc|posix_memalign|__interceptor_\w+)\b")
FRAME = re.compile(r"^\s+#(\d+) 0x[0-9a-f]+ in (.*)$")


def blocks(text: str, start: re.Pattern[str]) -> list[str]:
    """The report's sections that start with a line matching ``start``."""
    found: list[str] = []
    current: list[str] | None = None
    for line in text.splitlines():
        if start.search(line):
            if current:
                found.append("\n".join(current))
            current = [line]
        elif current is not None:
            if not line.strip() and current and FRAME.match(current[-1] or ""):
                found.append("\n".join(current))
                current = None
            else:
                current.append(line)
    if current:
        found.append("\n".join(current))
    return found


def allocated_by_project(leak: str) -> bool:
    for line in leak.splitlines():
        frame = FRAME.match(line)
        if not frame or ALLOCATORS.search(frame.group(2)):
            continue
        return EXTENSION in frame.group(2) or "/src/" in frame.group(2)
    return False


def scan(directory: Path) -> list[str]:
    problems: list[str] = []
    for path in sorted(directory.glob("*")):
        text = path.read_text(errors="replace")
        if path.name.startswith("ubsan"):
            problems += [f"{path.name}: {line}" for line in text.splitlines() if "runtime error:" in line]
            continue
        for error in blocks(text, re.compile(r"ERROR: AddressSanitizer")):
            problems.append(f"{path.name}:\n{error[:4000]}")
        for leak in blocks(text, re.compile(r"^(Direct|Indirect) leak of")):
            if allocated_by_project(leak):
                problems.append(f"{path.name}:\n{leak[:4000]}")
    return problems


def main() -> int:
    directory = Path(sys.argv[1])
    problems = scan(directory)
    for problem in problems:
        print(problem, end="\n\n")
    files = len(list(directory.glob("*")))
    print(f"sanitizer reports: {files} file(s) read, {len(problems)} concerning the project")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
