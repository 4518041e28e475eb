"""Seeded random values against the reference codecs.

Each value mixes every kind the writers handle (integers at the width
boundaries, floats from random bit patterns, text across the Unicode
planes, bytes, nested lists and dicts); the JSON, MessagePack and CBOR
output must read back through the reference decoders, MessagePack must
match its reference encoder byte for byte, our JSON reader must agree with
the standard library on our own text, and our MessagePack and CBOR readers
must read the reference encoders' bytes.
"""

import json
import math
import random
import struct

import pytest

cbor2 = pytest.importorskip("cbor2")
msgpack = pytest.importorskip("msgpack")

from quelm import NativeSerde

INTEGERS = [0, 1, -1, 127, 128, -32, -33, 255, 256, -129, 65535, 65536, 2**31, -(2**31) - 1, 2**32,
            2**63 - 1, -(2**63), 2**63, 2**64 - 1]
FLOATS = [0.0, -0.0, 1.5, 0.1, 1e20, 1e-7, 5e-324, 1.7976931348623157e308]


def random_value(rng: random.Random, depth: int = 0):
    kind = rng.randint(0, 9 if depth < 4 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice(INTEGERS + [rng.randint(-(2**63), 2**64 - 1)])
    if kind == 3:
        return rng.choice(FLOATS + [rng.uniform(-1e10, 1e10), struct.unpack("d", rng.randbytes(8))[0]])
    if kind == 4:
        return random_text(rng, 20)
    if kind == 5:
        return rng.randbytes(rng.randint(0, 5))
    if kind in (6, 7):
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    return {random_text(rng, 6): random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))}


def random_text(rng: random.Random, longest: int) -> str:
    ranges = [(0, 0x7F), (0x80, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF), (0x10000, 0x10FFFF)]
    return "".join(chr(rng.randint(*rng.choice(ranges))) for _ in range(rng.randint(0, longest)))


def as_json_reads_it(value):
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, bytes):
        return list(value)
    if isinstance(value, list):
        return [as_json_reads_it(v) for v in value]
    if isinstance(value, dict):
        return {k: as_json_reads_it(v) for k, v in value.items()}
    return value


def keys_sorted(value):
    if isinstance(value, list):
        return [keys_sorted(v) for v in value]
    if isinstance(value, dict):
        return {k: keys_sorted(value[k]) for k in sorted(value, key=lambda k: k.encode())}
    return value


def contains_bytes(value) -> bool:
    if isinstance(value, bytes):
        return True
    if isinstance(value, list):
        return any(contains_bytes(v) for v in value)
    if isinstance(value, dict):
        return any(contains_bytes(v) for v in value.values())
    return False


def as_decoded(value):
    """What our decoders give back for a value another encoder wrote: keys
    ascending, non-finite numbers as None."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, list):
        return [as_decoded(v) for v in value]
    if isinstance(value, dict):
        return keys_sorted({k: as_decoded(v) for k, v in value.items()})
    return value


def same(a, b) -> bool:
    """Equality that tells -0.0 from 0.0, matches NaN, and checks dict order and types."""
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("seed", range(4))
def test_random_values_read_back_through_the_reference_codecs(seed):
    serde = NativeSerde()
    rng = random.Random(seed)
    for _ in range(1500):
        value = random_value(rng)
        if contains_bytes(value):
            # JSON has no byte strings.
            with pytest.raises(TypeError, match="bytes"):
                serde.serialize(value)
        else:
            text = serde.serialize(value)
            assert same(json.loads(text), as_json_reads_it(value)), (value, text)
            assert same(serde.deserialize(text), keys_sorted(json.loads(text))), text
        assert serde.serialize(value, "msgpack") == msgpack.packb(value, use_bin_type=True), value
        assert same(cbor2.loads(serde.serialize(value, "cbor")), value), value
        # The reference encoders' bytes, and our own, read back through ours.
        expected = as_decoded(value)
        for fmt, data in [("msgpack", msgpack.packb(value, use_bin_type=True)), ("cbor", cbor2.dumps(value))]:
            assert same(serde.deserialize(data, fmt), expected), value
            assert same(serde.deserialize(serde.serialize(value, fmt), fmt), expected), value


KEY_SETS = [
    ["b", "a", "ab", "a\x00", "a\x00b", ""],
    ["prefix_long_key_2", "prefix_long_key_10", "prefix_long_key_1", "prefix_long", "prefix_long_key_1\x00"],
    ["\u00e9", "e", "\U0001f600", "\uffff", "z" * 40, "z" * 39 + "y", "z" * 33],
    ["key", "key", "kez"],  # a repeated key keeps its last value
]


@pytest.mark.parametrize("keys", KEY_SETS)
@pytest.mark.parametrize("fmt", ["json", "msgpack", "cbor"])
def test_decoded_keys_come_in_byte_order(keys, fmt):
    # Built by hand so that repeated keys reach the decoder.
    pairs = [(k, i) for i, k in enumerate(keys)]
    if fmt == "json":
        data = ("{" + ",".join(f"{json.dumps(k)}:{v}" for k, v in pairs) + "}").encode()
    elif fmt == "msgpack":
        data = bytes([0x80 | len(pairs)]) + b"".join(msgpack.packb(k) + msgpack.packb(v) for k, v in pairs)
    else:
        data = bytes([0xA0 | len(pairs)]) + b"".join(cbor2.dumps(k) + cbor2.dumps(v) for k, v in pairs)
    last = {}
    for k, v in pairs:
        last[k] = v
    expected = [(k, last[k]) for k in sorted(last, key=lambda k: k.encode())]
    assert list(NativeSerde().deserialize(data, fmt).items()) == expected
