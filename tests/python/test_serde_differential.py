"""NativeSerde against reference codecs: Python's json (and orjson), msgpack,
cbor2 and protobuf's google.protobuf.Value. One table of values; for each
format our bytes must equal the reference's wherever the encoding is fixed,
reference bytes must decode to the same value through us, and our bytes must
decode to the same value through the reference."""

import json
import math
import re
import struct

import cbor2
import msgpack
import orjson
import pytest
from google.protobuf import struct_pb2

from quelm._quelm_engine import NativeSerde

INT64_MIN, INT64_MAX, UINT64_MAX = -(2**63), 2**63 - 1, 2**64 - 1

INTEGERS = [
    0, 1, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, INT64_MAX, 2**63, UINT64_MAX,
    -1, -32, -33, -128, -129, -32768, -32769, -(2**31), -(2**31) - 1, INT64_MIN,
]
WIDE_INTEGERS = [2**64, -(2**63) - 1, 2**100, -(2**100), 10**308, 10**400, -(10**400)]
FLOATS = [
    0.0, -0.0, 5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 2**-24, 2**-25, 2**-149, 2**-126,
    6.103515625e-05, 65504.0, 65505.0, 65520.0, 3.4028234663852886e38, 3.4028235677973366e38,
    0.1, -0.1, 1e20, 1e-7, 1.5, -1.5, 100000.0, 1.0, -1.0, 1e15, 1e16, 1e-5, 1e-4, 1e300, 1.7976931348623157e308,
    123456789.123456789, 1 / 3, 2.5, 9007199254740993.0, 2.0**63, 2.0**64, math.pi, -2.0**-1074,
]
NON_FINITE = [math.nan, math.inf, -math.inf]
STRINGS = [
    "", "a", "plain ascii", "caf\u00e9", "\u4e2d\u6587", "\uffff", "\U0001f600", "\U0010ffff", "e\u0301",
    "Z\u0351\u036b\u0343\u036a\u0302\u036b", '"', "\\", "/", "</script>", '\\"/\b\f\n\r\t',
    "".join(chr(c) for c in range(0x20)), "\x7f\x80\x9f", "\u2028\u2029", "x" * 31, "x" * 32,
    "y" * 255, "y" * 256, "z" * 65535, "z" * 65536,
]
CONTAINERS = [
    [], {}, [[]], [{}], {"": {}}, [1, [2, [3, [4, []]]]], {"a": {"b": {"c": [None, True, False]}}},
    list(range(15)), list(range(16)), list(range(65536)), {f"k{i:05}": i for i in range(15)},
    {f"k{i:05}": i for i in range(16)}, {f"k{i:05}": i for i in range(70000)},
    (1, 2), ("t", ("u",)), {"b": 1, "a": 2}, {"\u00e9": 1, "e": 2, "\U0001f600": 3, "z": 4},
    {"flag": None, "nums": [0.5, -7, 2**63, INT64_MIN], "text": "\n"},
    [None, True, False, 0, -1, 1.25, "s", [], {}],
    {"large": "x" * (1 << 21), "keys": [{f"key {i % 7}": i} for i in range(1000)]},
]

VALUES = INTEGERS + WIDE_INTEGERS + FLOATS + NON_FINITE + STRINGS + CONTAINERS


def value_id(v) -> str:
    text = repr(v)
    return text if len(text) < 40 else text[:37] + "..."


# --- what each format makes of a Python value -------------------------------------


def as_written(v, *, non_finite):
    """The value a writer of doubles stands for: wide ints become doubles
    (or null beyond the double range), tuples arrays, NaN and infinities
    whatever `non_finite` says."""
    if isinstance(v, bool) or v is None or isinstance(v, (str, bytes)):
        return v
    if isinstance(v, int):
        if INT64_MIN <= v <= UINT64_MAX:
            return v
        try:
            return float(v)
        except OverflowError:
            return None
    if isinstance(v, float):
        return v if math.isfinite(v) else non_finite(v)
    if isinstance(v, dict):
        return {k: as_written(x, non_finite=non_finite) for k, x in v.items()}
    return [as_written(x, non_finite=non_finite) for x in v]


def as_decoded(v, *, numbers=None):
    """The value our decoders give back: dict keys ascending, non-finite
    doubles as None; `numbers` maps every number (protobuf: to float)."""
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, (int, float)):
        if isinstance(v, float) and not math.isfinite(v):
            return None
        return numbers(v) if numbers else v
    if isinstance(v, dict):
        return {k: as_decoded(v[k], numbers=numbers) for k in sorted(v)}
    return [as_decoded(x, numbers=numbers) for x in v]


def identical(a, b) -> bool:
    """Equality that tells 1 from 1.0 and True, -0.0 from 0.0, and key order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or struct.pack(">d", a) == struct.pack(">d", b)
    if isinstance(a, dict):
        return list(a) == list(b) and all(identical(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(identical(x, y) for x, y in zip(a, b))
    return a == b


def nested_empty_lists(levels: int) -> list:
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def levels_of_single_lists(value) -> int:
    """How many lists wrap each other, each holding one element but the
    innermost: checked without recursion, deeper than Python's own limit."""
    levels = 1
    while isinstance(value, list) and len(value) == 1:
        value, levels = value[0], levels + 1
    assert value == [], value
    return levels


def assert_identical(ours, expected):
    assert identical(ours, expected), f"\nours:     {value_id(ours)}\nexpected: {value_id(expected)}"


def has_float(v) -> bool:
    if isinstance(v, float):
        return True
    if isinstance(v, dict):
        return any(has_float(x) for x in v.values())
    if isinstance(v, (list, tuple)):
        return any(has_float(x) for x in v)
    return False


def to_proto(v) -> struct_pb2.Value:
    message = struct_pb2.Value()
    if v is None:
        message.null_value = struct_pb2.NULL_VALUE
    elif isinstance(v, bool):
        message.bool_value = v
    elif isinstance(v, (int, float)):
        message.number_value = float(v)
    elif isinstance(v, str):
        message.string_value = v
    elif isinstance(v, dict):
        message.struct_value.SetInParent()
        for key, item in v.items():
            message.struct_value.fields[key].CopyFrom(to_proto(item))
    else:
        message.list_value.SetInParent()
        for item in v:
            message.list_value.values.add().CopyFrom(to_proto(item))
    return message


def from_proto(message: struct_pb2.Value):
    kind = message.WhichOneof("kind")
    if kind in (None, "null_value"):
        return None
    if kind == "struct_value":
        return {k: from_proto(message.struct_value.fields[k]) for k in message.struct_value.fields}
    if kind == "list_value":
        return [from_proto(x) for x in message.list_value.values]
    return getattr(message, kind)


def proto_input(v):
    """What our protobuf path makes of a value: ints beyond int64 are doubles,
    NaN and infinities null, every number a double on the wire."""
    return as_written(v, non_finite=lambda _: None)


def is_wide(v) -> bool:
    return type(v) is int and not INT64_MIN <= v <= UINT64_MAX


def proto_refuses(v) -> bool:
    """Bytes, sets and ints beyond a double's range have no protobuf form."""
    if isinstance(v, (bytes, set)):
        return True
    if isinstance(v, int) and not isinstance(v, bool):
        try:
            float(v)
        except OverflowError:
            return True
        return False
    if isinstance(v, dict):
        return any(proto_refuses(x) for x in v.values())
    if isinstance(v, (list, tuple)):
        return any(proto_refuses(x) for x in v)
    return False


# --- JSON tokens ----------------------------------------------------------------------

NUMBER_TOKEN = re.compile(rb"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:e-?[1-9][0-9]*)?")


ANY_NUMBER = re.compile(rb"-?[0-9]+(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?")


def any_number(text: bytes) -> bytes:
    """The text with every number token replaced: the layout of doubles is
    ours, everything around them must match byte for byte."""
    return ANY_NUMBER.sub(b"0", text)


def significant_digits(text: str) -> str:
    mantissa = text.lower().lstrip("-").split("e")[0].replace(".", "")
    return mantissa.lstrip("0").rstrip("0") or "0"


@pytest.fixture(scope="module")
def serde():
    return NativeSerde()


# --- JSON ------------------------------------------------------------------------------


def json_reference(v) -> bytes:
    # Integers beyond 64 bits are written exactly, as the standard library does.
    written = v if is_wide(v) else as_written(v, non_finite=lambda _: None)
    return json.dumps(written, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode()


@pytest.mark.parametrize("value", VALUES, ids=value_id)
def test_json_matches_stdlib(serde, value):
    ours = serde.serialize(value, "json")
    expected = value if is_wide(value) else as_written(value, non_finite=lambda _: None)
    # Doubles: the layout is ours (1e20, not 1e+20); elsewhere every byte is fixed.
    if not has_float(expected):
        assert ours == json_reference(value)
    else:
        assert any_number(ours) == any_number(json_reference(value))
    # orjson reads integers beyond 64 bits as doubles.
    for loads in (json.loads,) if is_wide(value) else (json.loads, orjson.loads):
        assert_identical(loads(ours), expected)


@pytest.mark.parametrize("number", FLOATS + [float(n) for n in INTEGERS] + [float(2**64), float(10**308)], ids=value_id)
def test_json_doubles_are_shortest_and_always_look_like_doubles(serde, number):
    token = serde.serialize(number, "json")
    assert NUMBER_TOKEN.fullmatch(token), token
    assert b"." in token or b"e" in token, token
    assert float(token) == number and math.copysign(1, float(token)) == math.copysign(1, number)
    assert significant_digits(token.decode()) == significant_digits(repr(number)), token


@pytest.mark.parametrize(
    "value, expected",
    [
        (1.0, b"1.0"),
        (0.1, b"0.1"),
        (1e20, b"1e20"),
        (1e-7, b"1e-7"),
        (-0.0, b"-0.0"),
        (2**63, b"9223372036854775808"),
        (2**64, b"18446744073709551616"),
        (-(2**64), b"-18446744073709551616"),
        (10**400, b"1" + b"0" * 400),
        (math.nan, b"null"),
        ({"a": [1, 2.5, None, True, "x\n"]}, b'{"a":[1,2.5,null,true,"x\\n"]}'),
        ({"b": 1, "a": 2}, b'{"b":1,"a":2}'),
        ("\x00\x08\t\n\x0b\x0c\r\x1f\x7f", b'"\\u0000\\b\\t\\n\\u000b\\f\\r\\u001f\x7f"'),
        ("\x1a\x1b", b'"\\u001a\\u001b"'),
        ('/"\\', b'"/\\"\\\\"'),
        ("\u00e9\U0001f600", "\"\u00e9\U0001f600\"".encode()),
    ],
    ids=value_id,
)
def test_json_exact_bytes(serde, value, expected):
    assert serde.serialize(value, "json") == expected


@pytest.mark.parametrize("value", VALUES, ids=value_id)
def test_json_reference_bytes_decode_through_us(serde, value):
    # What the reference writes for this value, read back by us.
    text = json_reference(value)
    expected = as_decoded(json.loads(text))
    assert_identical(serde.deserialize(text, "json"), expected)
    if not is_wide(value):  # orjson refuses to write them
        assert_identical(serde.deserialize(orjson.dumps(json.loads(text)), "json"), expected)


@pytest.mark.parametrize(
    "text, expected",
    [
        (b'{"b":1,"a":[1,2.5,null]}', {"a": [1, 2.5, None], "b": 1}),
        (b"18446744073709551615", UINT64_MAX),
        (b"18446744073709551616", 2**64),
        (b"-9223372036854775808", INT64_MIN),
        (b"-9223372036854775809", -(2**63) - 1),
        (b"123456789012345678901234567890", 123456789012345678901234567890),
        (b"[1.5e300, 123456789012345678901234567890.0]", [1.5e300, 1.2345678901234568e29]),
        (b"[1e400,-1e400]", [None, None]),
        (b"1" + b"0" * 400, 10**400),
        (b"1" + b"0" * 400 + b".0", None),
        (b"1E2", 100.0),
        (b"1.0", 1.0),
        (b"-0.0", -0.0),
        (b'{"a":1,"a":2}', {"a": 2}),
        (b'{"a":1,"b":2,"a":3}', {"a": 3, "b": 2}),
        (b'{"a\\u0062":1,"ab":2,"\\u00e9":3,"\xc3\xa9":4}', {"ab": 2, "\u00e9": 4}),
        (b'[{"k":1,"kk":2},{"kk":3,"k":4},{"k\\u0000":5}]', [{"k": 1, "kk": 2}, {"k": 4, "kk": 3}, {"k\x00": 5}]),
        (b' \t\r\n[1] \n', [1]),
        (b'"\\u00e9\\ud83d\\ude00\\/"', "\u00e9\U0001f600/"),
        (b"[" * 1024 + b"]" * 1024, "1024 levels"),
    ],
    ids=value_id,
)
def test_json_decode_edge_cases(serde, text, expected):
    if expected == "1024 levels":
        # Deeper than the comparison's own recursion can go.
        assert levels_of_single_lists(serde.deserialize(text, "json")) == 1024
        return
    assert_identical(serde.deserialize(text, "json"), expected)


@pytest.mark.parametrize(
    "text",
    [b"", b" ", b"[1]x", b"[1] [2]", b"{", b"[1,]", b"{'a':1}", b"NaN", b"Infinity", b"01", b"1.", b".5",
     b'"\xff"', b'"\xed\xa0\x80"', b'"\x01"', b"[" * 1025 + b"]" * 1025, b'{"a" 1}', b"tru", b"nul"],
    ids=value_id,
)
def test_json_refused(serde, text):
    with pytest.raises(RuntimeError) as info:
        serde.deserialize(text, "json")
    assert str(info.value).startswith("Deserialization failed: ")


# --- MessagePack -------------------------------------------------------------------------


def msgpack_reference(v) -> bytes:
    return msgpack.packb(as_written(v, non_finite=lambda x: x), use_bin_type=True)


@pytest.mark.parametrize("value", VALUES + [b"", b"hi", b"x" * 256, b"x" * 65536], ids=value_id)
def test_msgpack_matches_reference(serde, value):
    if is_wide(value):
        # MessagePack has no integers beyond 64 bits; msgpack refuses them too.
        with pytest.raises(TypeError, match="int exceeds the 64-bit integer range"):
            serde.serialize(value, "msgpack")
        return
    ours = serde.serialize(value, "msgpack")
    assert ours == msgpack_reference(value)
    assert_identical(msgpack.unpackb(ours, raw=False), as_written(value, non_finite=lambda x: x))


@pytest.mark.parametrize("value", VALUES, ids=value_id)
def test_msgpack_reference_bytes_decode_through_us(serde, value):
    packed = msgpack_reference(value)
    assert_identical(serde.deserialize(packed, "msgpack"), as_decoded(msgpack.unpackb(packed)))


@pytest.mark.parametrize(
    "value, expected",
    [
        (b"hi", "c4026869"),
        (300, "cd012c"),
        (-33, "d0df"),
        (1.0, "cb3ff0000000000000"),
        ((1, 2), "920102"),
        (1, "01"),
        (-1, "ff"),
        (200, "ccc8"),
        (-200, "d1ff38"),
        ({"b": 1, "a": 2}, "82a16201a16102"),
    ],
    ids=value_id,
)
def test_msgpack_exact_bytes(serde, value, expected):
    assert serde.serialize(value, "msgpack").hex() == expected


@pytest.mark.parametrize(
    "data, expected",
    [
        ("0102", 1),
        ("cb3ff0000000000000ff", 1.0),
        ("ca3fc00000", 1.5),
        ("ca7fc00000", None),
        ("cb7ff0000000000000", None),
        ("cf" + "ff" * 8, UINT64_MAX),
        ("d3" + "80" + "00" * 7, INT64_MIN),
        ("d000", 0),
        ("cd0001", 1),
        ("d9026869", "hi"),
        ("dc0001c0", [None]),
        ("82a162c3a161c2", {"a": False, "b": True}),
        ("82a16101a16102", {"a": 2}),  # a repeated key keeps its last value
        ("91" * 1022 + "90", "1023 levels"),
    ],
    ids=value_id,
)
def test_msgpack_decode_edge_cases(serde, data, expected):
    decoded = serde.deserialize(bytes.fromhex(data), "msgpack")
    if expected == "1023 levels":
        assert levels_of_single_lists(decoded) == 1023
    else:
        assert_identical(decoded, expected)


@pytest.mark.parametrize(
    "data",
    ["", "c50001", "d40100", "c7010100", "a1ff", "a2c3", "8101c0", "81c0c0", "91", "c1",
     "91" * 1024 + "90", "cb3ff0"],
    ids=value_id,
)
def test_msgpack_refused(serde, data):
    with pytest.raises(RuntimeError) as info:
        serde.deserialize(bytes.fromhex(data), "msgpack")
    assert str(info.value).startswith("Deserialization failed: ")


# --- JSON <-> MessagePack conversions ---------------------------------------------------------

JSON_ABLE = [v for v in VALUES if not (isinstance(v, float) and not math.isfinite(v))]


@pytest.mark.parametrize("value", JSON_ABLE, ids=value_id)
def test_serialize_msgpack_matches_reference(serde, value):
    text = json_reference(value)
    # Our reader keeps object keys ascending and makes integers beyond 64 bits doubles.
    expected = msgpack.packb(as_written(as_decoded(json.loads(text)), non_finite=lambda _: None), use_bin_type=True)
    assert serde.serialize_msgpack(text) == expected


@pytest.mark.parametrize("value", JSON_ABLE, ids=value_id)
def test_deserialize_msgpack_matches_reference(serde, value):
    expected = as_decoded(as_written(value, non_finite=lambda _: None))
    ours = serde.deserialize_msgpack(msgpack_reference(value))
    assert_identical(orjson.loads(ours), expected)
    reference = json.dumps(expected, separators=(",", ":"), ensure_ascii=False).encode()
    if not has_float(expected):
        assert ours == reference
    else:
        assert any_number(ours) == any_number(reference)


def test_conversions_edge_cases(serde):
    assert serde.serialize_msgpack(b'{"b":1,"a":2}') == bytes.fromhex("82a16102a16201")
    assert serde.deserialize_msgpack(bytes.fromhex("82a16102a16201")) == b'{"a":2,"b":1}'
    assert serde.serialize_msgpack(b"1") == b"\x01"
    assert serde.serialize_msgpack(b"-1") == b"\xff"
    assert serde.serialize_msgpack(b"200") == b"\xcc\xc8"
    assert serde.serialize_msgpack(b"-200") == b"\xd1\xff\x38"
    assert serde.serialize_msgpack(b"1.0") == bytes.fromhex("cb3ff0000000000000")
    assert serde.deserialize_msgpack(bytes.fromhex("cb3ff0000000000000")) == b"1.0"
    assert serde.deserialize_msgpack(bytes.fromhex("cb4415af1d78b58c40")) == b"1e20"
    assert serde.deserialize_msgpack(bytes.fromhex("cb3e7ad7f29abcaf48")) == b"1e-7"
    assert serde.deserialize_msgpack(bytes.fromhex("ca7fc00000")) == b"null"
    assert serde.deserialize_msgpack(b"\xa2\x0a\x22") == b'"\\n\\""'


# --- CBOR ----------------------------------------------------------------------------------------


def cbor_reference(v) -> bytes:
    # canonical: the smallest exact float; our maps keep insertion order, so
    # the maps of the table are already in canonical key order or are
    # written without canonical sorting below.
    # Integers beyond 64 bits are bignums, as cbor2 writes them.
    written = v if is_wide(v) else as_written(v, non_finite=lambda x: x)
    return cbor2.dumps(written, canonical=canonical_order(written))


def canonical_order(v) -> bool:
    """True when every map's insertion order is already canonical (shorter
    keys first, then bytewise), so canonical=True changes no key order."""
    if isinstance(v, dict):
        keys = [k.encode() for k in v]
        return keys == sorted(keys, key=lambda k: (len(k), k)) and all(canonical_order(x) for x in v.values())
    if isinstance(v, list):
        return all(canonical_order(x) for x in v)
    return True


@pytest.mark.parametrize("value", VALUES + [b"", b"hi", b"x" * 24, b"x" * 256], ids=value_id)
def test_cbor_matches_reference(serde, value):
    ours = serde.serialize(value, "cbor")
    written = value if is_wide(value) else as_written(value, non_finite=lambda x: x)
    # Doubles need canonical=True for their width: keep such maps in canonical key order.
    assert not has_float(written) or canonical_order(written)
    assert ours == cbor_reference(value)
    assert_identical(cbor2.loads(ours), written)


@pytest.mark.parametrize("number", FLOATS + NON_FINITE, ids=value_id)
def test_cbor_double_takes_the_smallest_exact_width(serde, number):
    ours = serde.serialize(number, "cbor")
    width = {0xF9: 2, 0xFA: 4, 0xFB: 8}[ours[0]]
    assert len(ours) == 1 + width
    fmt = {2: ">e", 4: ">f", 8: ">d"}[width]
    (back,) = struct.unpack(fmt, ours[1:])
    assert identical(back, number)
    # No narrower width holds the same double.
    for narrower in [w for w in (2, 4) if w < width]:
        try:
            packed = struct.pack({2: ">e", 4: ">f"}[narrower], number)
        except OverflowError:
            continue
        (again,) = struct.unpack({2: ">e", 4: ">f"}[narrower], packed)
        assert not identical(again, number), f"{narrower} bytes would hold it"


@pytest.mark.parametrize("value", VALUES, ids=value_id)
def test_cbor_reference_bytes_decode_through_us(serde, value):
    for canonical in (False, True):
        encoded = cbor2.dumps(as_written(value, non_finite=lambda x: x), canonical=canonical)
        assert_identical(serde.deserialize(encoded, "cbor"), as_decoded(cbor2.loads(encoded)))


@pytest.mark.parametrize(
    "value, expected",
    [
        (1.5, "f93e00"),
        (100000.0, "fa47c35000"),
        (0.1, "fb" + struct.pack(">d", 0.1).hex()),
        (-1, "20"),
        (500, "1901f4"),
        ("a", "6161"),
        (None, "f6"),
        (True, "f5"),
        (False, "f4"),
        ([], "80"),
        ({}, "a0"),
        ({"b": 1, "a": 2}, "a2616201616102"),
        (b"hi", "426869"),
        (math.nan, "f97e00"),
        (math.inf, "f97c00"),
        (-0.0, "f98000"),
        (INT64_MIN, "3b7fffffffffffffff"),
        (UINT64_MAX, "1bffffffffffffffff"),
    ],
    ids=value_id,
)
def test_cbor_exact_bytes(serde, value, expected):
    assert serde.serialize(value, "cbor").hex() == expected


@pytest.mark.parametrize(
    "data, expected",
    [
        ("0102", 1),
        ("f7", None),
        ("f93c00", 1.0),
        ("f97c00", None),
        ("fa3fc00000", 1.5),
        ("fa7fc00000", None),
        ("7f61616162ff", "ab"),
        ("9f0102ff", [1, 2]),
        ("bf616101ff", {"a": 1}),
        ("bf616201616102ff", {"a": 2, "b": 1}),
        ("a2616101616102", {"a": 2}),  # a repeated key keeps its last value
        ("c241 05".replace(" ", ""), 5),
        ("c248" + "ff" * 8, UINT64_MAX),
        ("c340", -1),
        ("c348" + "7f" + "ff" * 7, INT64_MIN),
        ("3b" + "7f" + "ff" * 7, INT64_MIN),
        ("1b" + "ff" * 8, UINT64_MAX),
        ("81" * 1023 + "80", "1024 levels"),
        ("4161", b"a"),
        ("5f4161ff", b"a"),
        ("3b" + "80" + "00" * 7, -(2**63) - 1),
        ("c249" + "01" + "00" * 8, 2**64),
        ("c348" + "80" + "00" * 7, -(2**63) - 1),
    ],
    ids=value_id,
)
def test_cbor_decode_edge_cases(serde, data, expected):
    if expected == "1024 levels":
        assert levels_of_single_lists(serde.deserialize(bytes.fromhex(data), "cbor")) == 1024
        return
    assert_identical(serde.deserialize(bytes.fromhex(data), "cbor"), expected)


@pytest.mark.parametrize(
    "data",
    ["", "5f6161ff", "c100", "d82000", "e0", "f820", "a10102", "a14161f6", "6261", "81" * 1024 + "80", "9f01", "1c"],
    ids=value_id,
)
def test_cbor_refused(serde, data):
    with pytest.raises(RuntimeError) as info:
        serde.deserialize(bytes.fromhex(data), "cbor")
    assert str(info.value).startswith("Deserialization failed: ")


def test_cbor_text_that_is_not_utf8_is_refused(serde):
    with pytest.raises((RuntimeError, UnicodeDecodeError)):
        serde.deserialize(b"\x61\xff", "cbor")


# --- Protocol Buffers --------------------------------------------------------------------


@pytest.mark.parametrize("value", VALUES + [b"hi", {"bytes": b"x", "set": {1}}], ids=value_id)
def test_protobuf_matches_reference(serde, value):
    if proto_refuses(value):
        with pytest.raises(TypeError, match="^Protobuf serialization error: "):
            serde.serialize(value, "protobuf")
        return
    expected_value = proto_value(value)
    ours = serde.serialize(value, "protobuf")
    assert ours == to_proto(expected_value).SerializeToString(deterministic=True)
    # The reference's map iteration order is its own: compare keys sorted.
    assert_identical(as_decoded(from_proto(struct_pb2.Value.FromString(ours))), as_decoded(expected_value, numbers=float))
    assert_identical(serde.deserialize(ours, "protobuf"), as_decoded(expected_value, numbers=float))


def proto_value(v):
    """Python value -> what our protobuf conversion stands for (wide ints
    doubles, NaN null, keys ascending)."""
    if isinstance(v, dict):
        return {k: proto_value(v[k]) for k in sorted(v)}
    if isinstance(v, (list, tuple)):
        return [proto_value(x) for x in v]
    return proto_input(v)


@pytest.mark.parametrize("value", VALUES, ids=value_id)
def test_protobuf_reference_bytes_decode_through_us(serde, value):
    encoded = to_proto(proto_value(value)).SerializeToString()
    assert_identical(serde.deserialize(encoded, "protobuf"), as_decoded(from_proto(struct_pb2.Value.FromString(encoded))))


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "0800"),
        (True, "2001"),
        ("a", "1a0161"),
        (5, "11" + struct.pack("<d", 5.0).hex()),
        (2**63, "11" + struct.pack("<d", 9.223372036854776e18).hex()),
        (-1, "11" + struct.pack("<d", -1.0).hex()),
        ([None], "32040a020800"),
        ({"b": 1, "a": 2}, to_proto({"a": 2.0, "b": 1.0}).SerializeToString(deterministic=True).hex()),
    ],
    ids=value_id,
)
def test_protobuf_exact_bytes(serde, value, expected):
    assert serde.serialize(value, "protobuf").hex() == expected


@pytest.mark.parametrize(
    "data, expected",
    [
        ("", None),
        ("11" + struct.pack("<d", 5.0).hex(), 5.0),
        ("11" + struct.pack("<d", math.nan).hex(), None),
        ("11" + struct.pack("<d", -math.inf).hex(), None),
        ("78012001", True),  # an unknown field is skipped
        ("20011a0161", "a"),  # the last member of the oneof wins
        ("1a01612001", True),
        ("2a00", {}),
        ("3200", []),
        (to_proto({"b": 1.0, "a": None}).SerializeToString().hex(), {"a": None, "b": 1.0}),
    ],
    ids=value_id,
)
def test_protobuf_decode_edge_cases(serde, data, expected):
    assert_identical(serde.deserialize(bytes.fromhex(data), "protobuf"), expected)


def nested_lists(depth: int) -> bytes:
    message = struct_pb2.Value(null_value=0)
    encoded = message.SerializeToString()
    for _ in range(depth):
        # Value{list_value: ListValue{values: [inner]}}
        inner = b"\x0a" + encode_varint(len(encoded)) + encoded
        encoded = b"\x32" + encode_varint(len(inner)) + inner
    return encoded


def encode_varint(n: int) -> bytes:
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def test_protobuf_nesting(serde):
    expected = None
    for _ in range(20):
        expected = [expected]
    assert_identical(serde.deserialize(nested_lists(20), "protobuf"), expected)
    # As deep as the writers go (1024 levels) reads back; far deeper does not.
    assert serde.deserialize(nested_lists(1024), "protobuf") is not None
    with pytest.raises(RuntimeError, match="^Deserialization failed"):
        serde.deserialize(nested_lists(2000), "protobuf")


@pytest.mark.parametrize("data", ["ff", "1a05", "1a01ff", "0a", "11000000", "32020a"], ids=value_id)
def test_protobuf_refused(serde, data):
    with pytest.raises(RuntimeError) as info:
        serde.deserialize(bytes.fromhex(data), "protobuf")
    assert str(info.value).startswith("Deserialization failed: ")
