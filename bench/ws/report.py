"""The WebSocket benchmark's tables: medians over the rounds and the ratios
of Quelm to the peers."""

from __future__ import annotations

import statistics

from figures import mark
from measure import ORDER, Scenario
from servers import BASELINE_LABEL, PEERS, REFERENCE

ECHO_TARGET = 1.5  # quelm / better peer, round trips/s, at every client count
IDLE_TARGET = 0.5  # quelm / uvicorn, bytes per idle connection


def target_cell(s: Scenario, row: dict, best: float | None, labels: list[str], misses: list) -> str:
    """The scenario's mark, if it has a target: echo against the better peer,
    idle memory against uvicorn. A target whose servers were run but left no
    figure is a miss too."""
    if s.mode == "echo":
        rates = {p: row[p] for p in PEERS if row.get(p)}
        name = max(rates, key=lambda p: rates[p]) if rates else "best"
        candidates, theirs, target, at_most = PEERS, best, ECHO_TARGET, False
    elif s.mode == "idle":
        candidates, theirs, target, at_most, name = ("uvicorn",), row.get("uvicorn"), IDLE_TARGET, True, "uvicorn"
    else:
        return ""
    if "quelm" not in labels or not any(p in labels for p in candidates):
        return f"  not judged, no quelm or {'/'.join(candidates)} in this run"
    what = f"{s.key} {s.unit}, quelm / {name}"
    q = row.get("quelm")
    if not q or not theirs:
        misses.append(f"{what}: no figure (a server or measurement failed)")
        return "  no figure"
    return "  " + mark(q / theirs, target, misses, what, at_most=at_most)


def fmt_ratio(a: float | None, b: float | None) -> str:
    return f"{a / b:.2f}x" if a and b else "n/a"


def report(
    keys: list[str], table: dict[str, Scenario], labels: list[str], results: dict, errors: dict, misses: list
) -> None:
    peers = [p for p in PEERS if p in labels]
    extra = [BASELINE_LABEL] if BASELINE_LABEL in labels else []
    shown = [k for k in ORDER if k in keys]

    def medians(attr: str) -> dict[tuple[str, str], float]:
        return {
            (k, lb): statistics.median(getattr(m, attr) for m in ms) for (k, lb), ms in results.items() if ms
        }

    def print_table(title: str, rows: list[str], values: dict, unit_of, targets: bool) -> None:
        print(f"\n{title}")
        head = f"  {'scenario':<46} {'unit':<10}" + "".join(f"{lb:>13}" for lb in labels)
        head += f"{'q/best':>9}{'q/uvicorn':>11}" + "".join(f"{'q/' + lb:>14}" for lb in extra)
        print(head + ("  target" if targets else ""))
        for key in rows:
            s = table[key]
            row = {lb: values.get((key, lb)) for lb in labels}
            cells = [
                f"{v:>13,.0f}" if v is not None else f"{('ERR' if (key, lb) in errors else '-'):>13}"
                for lb, v in row.items()
            ]
            peer_values = [row[p] for p in peers if row.get(p)]
            best = (max if s.higher_is_better else min)(peer_values) if peer_values else None
            q = row.get("quelm")
            line = f"  {key + ': ' + s.title:<46} {unit_of(s):<10}" + "".join(cells)
            line += f"{fmt_ratio(q, best):>9}{fmt_ratio(q, row.get('uvicorn')):>11}"
            line += "".join(f"{fmt_ratio(q, row.get(lb)):>14}" for lb in extra)
            if targets:
                line += target_cell(s, row, best, labels, misses)
            print(line)

    print("\n" + "=" * 110)
    print("Median of the rounds. q/best: quelm against the better of the peers (the higher rate, the fewer bytes).")
    if REFERENCE in labels:
        print(f"{REFERENCE}: the load client's own one-thread Beast server, no application: the ceiling, not a peer.")
    print("=" * 110)
    print_table("Figures", shown, medians("value"), lambda s: s.unit, True)
    rates = [k for k in shown if table[k].mode != "idle"]
    if rates:
        print_table(
            "Work per CPU-second of the server's processes (less sensitive to a busy machine)",
            rates,
            medians("per_server_cpu"),
            lambda s: s.unit.split("/")[0] + "/CPU-s",
            False,
        )
    if errors:
        print("\nErrors:")
        for (key, lb), text in sorted(errors.items()):
            print(f"  {key:<6} {lb:<10} {text.splitlines()[0]}")
    busiest = max(
        (100 * m.other_cpu_s / m.seconds for (k, _), ms in results.items() if table[k].mode != "idle" for m in ms),
        default=0.0,
    )
    if busiest > 15:
        print(
            f"\nWARNING: other processes used up to {busiest:.0f}% of a core during a measurement;"
            " the machine was not quiet, so these figures understate every server, and not evenly."
        )
