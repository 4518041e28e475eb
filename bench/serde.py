"""NativeSerde against the usual Python codecs, side by side in one process.

Per payload shape, format and direction, every contender is timed in turns
(round-robin, after a warm-up and a calibration of the loop count), and the
best of the repeats is kept, as timeit does. Prints operations per second and
the ratio ours / peer, with the targets marked. Before timing, each shape is
checked once: our bytes and the peer's must decode to equal values, through
us and through the peer.

    .venv/bin/python bench/serde.py            # about a minute and a half
    .venv/bin/python bench/serde.py --quick    # a few seconds
"""

import argparse
import math
import random
import sys
import time

import cbor2
import msgpack
import orjson
import ormsgpack
from google.protobuf import json_format, struct_pb2

from figures import human, mark, print_targets
from quelm._quelm_engine import NativeSerde

# --- payloads -------------------------------------------------------------------


def small_flat() -> dict:
    return {
        "id": 12345,
        "name": "Alice Example",
        "email": "alice@example.com",
        "active": True,
        "score": 98.6,
        "age": 37,
        "balance": -1250.75,
        "team": None,
        "role": "admin",
        "login_count": 4821,
    }


def records(n: int = 1000) -> list:
    rng = random.Random(7)
    return [
        {
            "id": i,
            "uuid": f"{rng.getrandbits(64):016x}-{i:08d}",
            "name": f"user {i}",
            "active": i % 3 != 0,
            "score": round(rng.uniform(0, 100), 3),
            "balance": rng.randint(-10**9, 10**12),
            "tags": ["alpha", "beta", "gamma"][: i % 4],
            "address": {"city": "Springfield", "zip": f"{10000 + i}", "geo": [rng.uniform(-90, 90), rng.uniform(-180, 180)]},
            "parent": None if i % 5 else i - 1,
        }
        for i in range(n)
    ]


def string_heavy(n: int = 500) -> dict:
    rng = random.Random(11)
    pieces = [
        "plain ascii words ",
        'a "quoted" phrase ',
        "back\\slash ",
        "line\nbreak\ttab ",
        "caf\u00e9 na\u00efve r\u00e9sum\u00e9 ",
        "\u4e2d\u6587\u5b57\u7b26 ",
        "\U0001f600\U0001f680 ",
        "e\u0301 combining ",
        "</script> ",
        "\x01\x1f control ",
    ]
    return {
        f"field_{i:04d}": "".join(rng.choice(pieces) for _ in range(rng.randint(1, 24)))
        for i in range(n)
    }


def number_heavy(n: int = 10000) -> dict:
    rng = random.Random(13)
    return {
        "samples": [rng.gauss(0, 1e3) for _ in range(n)],
        "ratios": [rng.random() for _ in range(n // 4)],
        "counts": [rng.randint(0, 10**6) for _ in range(n // 4)],
        "small": [0.5, 1.5, -2.25, 100.0, 1e-7, 1e20],
    }


SHAPES = {
    "small flat dict": small_flat,
    "1,000 records": records,
    "string-heavy": string_heavy,
    "number-heavy": number_heavy,
}

# --- contenders -------------------------------------------------------------------

SERDE = NativeSerde()


def proto_dumps(value) -> bytes:
    return json_format.ParseDict(value, struct_pb2.Value()).SerializeToString()


def proto_loads(data: bytes):
    return json_format.MessageToDict(struct_pb2.Value.FromString(data))


# format -> [(name, dumps, loads)], ours first. Each of dumps and loads is
# (function, *arguments after the value): every contender is called the
# same way, straight from the timing loop, with no Python wrapper of ours.
CONTENDERS = {
    "json": [
        ("quelm", (SERDE.serialize, "json"), (SERDE.deserialize, "json")),
        ("orjson", (orjson.dumps,), (orjson.loads,)),
    ],
    "msgpack": [
        ("quelm", (SERDE.serialize, "msgpack"), (SERDE.deserialize, "msgpack")),
        ("ormsgpack", (ormsgpack.packb,), (ormsgpack.unpackb,)),
        ("msgpack", (msgpack.packb,), (msgpack.unpackb,)),
    ],
    "cbor": [
        ("quelm", (SERDE.serialize, "cbor"), (SERDE.deserialize, "cbor")),
        ("cbor2", (cbor2.dumps,), (cbor2.loads,)),
    ],
    "protobuf": [
        ("quelm", (SERDE.serialize, "protobuf"), (SERDE.deserialize, "protobuf")),
        # What a user of the protobuf package writes for a free-form value.
        ("pb ParseDict", (proto_dumps,), (proto_loads,)),
    ],
}

# (format, direction, peer) -> lowest acceptable ours / peer.
TARGETS = {
    ("json", "serialize", "orjson"): 1.0,
    ("json", "deserialize", "orjson"): 1.0,
    ("msgpack", "serialize", "ormsgpack"): 1.2,
    ("cbor", "serialize", "cbor2"): 5.0,
    ("cbor", "deserialize", "cbor2"): 5.0,
}

# --- correctness guard ------------------------------------------------------------------


def same_value(a, b) -> bool:
    """Equal as decoded values; numbers compare by value (protobuf numbers
    are all doubles), key order does not matter."""
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_value(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b or (math.isnan(a) and math.isnan(b))
    return type(a) is type(b) and a == b


def check_shape(fmt: str, value) -> list[str]:
    """Ours and each peer must agree: each one's bytes decoded by both."""
    problems = []
    (_, our_dumps, our_loads), *peers = CONTENDERS[fmt]
    ours = call(our_dumps, value)
    for name, dumps, loads in peers:
        theirs = call(dumps, value)
        readings = {
            "ours by ours": call(our_loads, ours),
            f"ours by {name}": call(loads, ours),
            f"{name}'s by ours": call(our_loads, theirs),
            f"{name}'s by {name}": call(loads, theirs),
        }
        reference = readings[f"{name}'s by {name}"]
        for what, reading in readings.items():
            if not same_value(reading, reference):
                problems.append(f"{fmt}/{name}: {what} differs from {name}'s own reading")
    return problems


# --- timing --------------------------------------------------------------------------------


def call(spec: tuple, value):
    """One call of a contender's function: spec is (function, *arguments after the value)."""
    return spec[0](value, *spec[1:])


def loops_for(fn, args, min_time: float) -> int:
    """timeit's autorange: the loop count that takes at least min_time."""
    loops = 1
    while True:
        start = time.perf_counter()
        for _ in range(loops):
            fn(*args)
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return loops
        # Aim just past min_time from what this trial took.
        loops = max(loops * 2, math.ceil(loops * 1.2 * min_time / max(elapsed, 1e-9)))


def measure(runs: list, repeat: int, min_time: float) -> list[float]:
    """runs: [(spec, value)] (see call); returns the best seconds per
    operation of each, timing them in turns so that no contender always
    goes first. Every contender is called as fn(*args) from the loop."""
    runs = [(spec[0], (value, *spec[1:])) for spec, value in runs]
    for fn, args in runs:
        fn(*args)  # warm-up
    loops = [loops_for(fn, args, min_time) for fn, args in runs]
    best = [math.inf] * len(runs)
    for r in range(repeat):
        order = list(range(len(runs)))
        order = order[r % len(order):] + order[: r % len(order)]
        for i in order:
            fn, args = runs[i]
            start = time.perf_counter()
            for _ in range(loops[i]):
                fn(*args)
            best[i] = min(best[i], (time.perf_counter() - start) / loops[i])
    return best


# --- report ------------------------------------------------------------------------------


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="3 repeats of at least 20 ms each")
    parser.add_argument("--repeat", type=int, default=7, help="timed repeats per contender (best is kept)")
    parser.add_argument("--min-time", type=float, default=0.1, help="seconds each repeat runs at least")
    parser.add_argument("--formats", default=",".join(CONTENDERS), help="comma-separated subset of " + ",".join(CONTENDERS))
    args = parser.parse_args()
    if args.quick:
        args.repeat, args.min_time = 3, 0.02
    formats = [f for f in args.formats.split(",") if f]
    unknown = set(formats) - set(CONTENDERS)
    if unknown:
        parser.error(f"unknown formats: {', '.join(sorted(unknown))}")

    payloads = {shape: make() for shape, make in SHAPES.items()}
    problems = [p for fmt in formats for shape, value in payloads.items() for p in check_shape(fmt, value)]
    if problems:
        print("decoded results differ; nothing timed:", *problems, sep="\n  ")
        return 1

    began = time.monotonic()
    rows = []
    for fmt in formats:
        contenders = CONTENDERS[fmt]
        for shape, value in payloads.items():
            encoded = call(contenders[0][1], value)
            sizes = {name: len(call(dumps, value)) for name, dumps, _ in contenders}
            for direction in ("serialize", "deserialize"):
                # Every decoder reads our bytes: the guard above showed that each reads them as it reads its own.
                runs = [(dumps, value) if direction == "serialize" else (loads, encoded) for _, dumps, loads in contenders]
                seconds = measure(runs, args.repeat, args.min_time)
                rows.append((fmt, shape, direction, [(c[0], 1 / s, sizes[c[0]]) for c, s in zip(contenders, seconds)]))
                print(f"  measured {fmt:8} {direction:11} {shape}", file=sys.stderr, flush=True)

    print()
    print(f"best of {args.repeat} repeats of at least {args.min_time * 1000:.0f} ms; ops/s, and ours / peer")
    header = f"{'format':8} {'payload':16} {'direction':11} {'quelm':>9} {'bytes':>8}   peers (ops/s, bytes, ratio)"
    print(header)
    print("-" * len(header))
    misses = []
    for fmt, shape, direction, results in rows:
        (_, ours, our_size), *peers = results
        cells = []
        for name, ops, size in peers:
            ratio = ours / ops
            target = TARGETS.get((fmt, direction, name))
            marked = "" if target is None else " " + mark(ratio, target, misses, f"{fmt} {direction} {shape} vs {name}")
            cells.append(f"{name} {human(ops)} {size}B {ratio:.2f}x{marked}")
        print(f"{fmt:8} {shape:16} {direction:11} {human(ours):>9} {our_size:>8}   " + "; ".join(cells))
    print()
    print_targets(misses, began)
    return 0


if __name__ == "__main__":
    sys.exit(main())
