"""Every format reads back what it writes, and nothing is changed silently.

Bytes, integers beyond 64 bits, the standard date/time/Decimal/UUID types
(by type, never by the name of a class), Enum members, values a format has
no form for, the nesting bound shared by writers and readers, and decode
errors that say where the input broke. Checked against orjson, msgpack and
cbor2 where they have an answer.
"""

import dataclasses
import datetime
import decimal
import enum
import json
import math
import random
import uuid

import cbor2
import msgpack
import orjson
import pytest

from quelm import NativeSerde
from quelm import DeserializationError, JSONDeserializationError, UnsupportedTypeError

BINARY_FORMATS = ["msgpack", "cbor"]
ALL_FORMATS = ["json", "msgpack", "cbor", "protobuf"]
MAX_NESTING = 1024


@pytest.fixture
def serde():
    return NativeSerde()


def reference_loads(fmt, data):
    return {
        "json": orjson.loads,
        "msgpack": lambda b: msgpack.unpackb(b, raw=False, strict_map_key=False),
        "cbor": cbor2.loads,
    }[fmt](data)


# --- dict tables -------------------------------------------------------------------
# The walk reads a dict's table as it is laid out in memory; every kind of
# table, with entries removed and index tables of each width, must come
# out whole and in insertion order.


def with_removed(n, keep):
    d = {f"k{i}": i for i in range(n)}
    for i in range(n):
        if not keep(i):
            del d[f"k{i}"]
    return d


def once_keyed_by_int():
    # A key of another type makes the table general; it stays so after.
    d = {0: "gone", "a": 1, "b": [2, 3]}
    del d[0]
    d["c"] = {"d": None}
    return d


def refilled():
    d = {f"old{i}": i for i in range(40)}
    d.clear()
    d.update({f"new{i}": -i for i in range(5)})
    return d


class Attributes:
    def __init__(self):
        self.first = 1
        self.second = "two"
        self.third = [3.5]


def instance_attributes():
    # An instance's dict shares its keys with the class's other instances.
    Attributes()
    return vars(Attributes())


DICT_TABLES = [
    ("small", lambda: {"a": 1, "b": "two", "c": 3.5}),
    ("every other entry removed", lambda: with_removed(100, lambda i: i % 2)),
    ("first entries removed", lambda: with_removed(50, lambda i: i >= 45)),
    ("last entries removed", lambda: with_removed(50, lambda i: i < 3)),
    ("all entries removed", lambda: with_removed(20, lambda i: False)),
    ("two-byte index table", lambda: with_removed(1000, lambda i: i % 7)),
    ("four-byte index table", lambda: with_removed(70000, lambda i: i % 3)),
    ("table once keyed by an int", once_keyed_by_int),
    ("cleared and refilled", refilled),
    ("instance attributes", instance_attributes),
]


@pytest.mark.parametrize("fmt", ["json", "msgpack", "cbor"])
@pytest.mark.parametrize("make", [m for _, m in DICT_TABLES], ids=[name for name, _ in DICT_TABLES])
def test_dicts_of_every_table_layout_are_written_whole_in_order(serde, make, fmt):
    d = make()
    read = reference_loads(fmt, serde.serialize(d, fmt))
    assert list(read.items()) == list(d.items())
    # An object's attributes go the same way.
    holder = Attributes()
    holder.__dict__.update(d)
    read = reference_loads(fmt, serde.serialize(holder, fmt))
    assert list(read.items())[3:] == [(k, v) for k, v in d.items() if k not in ("first", "second", "third")]


# --- text of every width -----------------------------------------------------------
# Decoded text is made in the narrowest width that holds it, as CPython
# requires of every str (one made wider compares unequal to its equal).

WIDTH_EDGES = ["\x7f", "\x80", "\xe9", "\xff", "\u0100", "\u07ff", "\u0800", "\ud7ff", "\ue000", "\uffff",
               "\U00010000", "\U0001f600", "\U0010ffff"]


def texts_of_every_width():
    texts = []
    for edge in WIDTH_EDGES:
        for before in (0, 1, 7, 8, 9, 23):
            texts.append("a" * before + edge)
            texts.append("a" * before + edge + "b" * (31 - before))
    texts.append("".join(WIDTH_EDGES) * 3)
    texts.append("caf\xe9 \u4e2d\u6587 \U0001f680" * 40)
    return texts


@pytest.mark.parametrize("fmt", ["json", "msgpack", "cbor"])
def test_decoded_text_is_equal_in_the_narrowest_width(serde, fmt):
    for text in texts_of_every_width():
        read = serde.deserialize(serde.serialize({"k": text, text: 1}, fmt), fmt)
        # str equality compares the widths first: equal means made alike.
        assert read["k"] == text, ascii(text)
        assert read[text] == 1


# --- bytes ----------------------------------------------------------------------

BYTE_VALUES = [b"", b"\x00\x01", bytes(range(256)), b"x" * 70000]


@pytest.mark.parametrize("fmt", BINARY_FORMATS)
@pytest.mark.parametrize("blob", BYTE_VALUES, ids=lambda b: f"{len(b)}B")
def test_bytes_read_back_as_bytes(serde, fmt, blob):
    value = {"blob": blob, "list": [blob]}
    data = serde.serialize(value, fmt)
    assert reference_loads(fmt, data) == value
    back = serde.deserialize(data, fmt)
    assert back == value and type(back["blob"]) is bytes


@pytest.mark.parametrize(
    "data, fmt, expected",
    [
        (msgpack.packb(b"\x00\x01", use_bin_type=True), "msgpack", b"\x00\x01"),
        (msgpack.packb({"k": [b"ab", b""]}, use_bin_type=True), "msgpack", {"k": [b"ab", b""]}),
        (cbor2.dumps(b"\x00\x01"), "cbor", b"\x00\x01"),
        # An indefinite byte string: its chunks joined.
        (b"\x5f\x42ab\x41c\xff", "cbor", b"abc"),
        (b"\xa1\x61k\x5f\xff", "cbor", {"k": b""}),
    ],
    ids=["msgpack bin", "msgpack nested bin", "cbor bytes", "cbor indefinite bytes", "cbor empty indefinite"],
)
def test_reference_byte_strings_decode_to_bytes(serde, data, fmt, expected):
    assert serde.deserialize(data, fmt) == expected


@pytest.mark.parametrize(
    "data, fmt",
    [
        (msgpack.packb(msgpack.ExtType(5, b"xy")), "msgpack"),
        (b"\xd6\xff\x00\x00\x00\x01", "msgpack"),  # a timestamp ext
        (b"\x5f\x61a\xff", "cbor"),  # a text chunk inside a byte string
        (b"\xa1\x41k\x01", "cbor"),  # a byte-string map key
    ],
    ids=["ext", "timestamp ext", "text chunk in bytes", "bytes key"],
)
def test_what_has_no_python_form_is_refused(serde, data, fmt):
    with pytest.raises(DeserializationError, match="^Deserialization failed"):
        serde.deserialize(data, fmt)


def test_ext_refusal_names_ext(serde):
    with pytest.raises(DeserializationError, match="ext") as info:
        serde.deserialize(b"\x92\x01" + msgpack.packb(msgpack.ExtType(1, b"z")), "msgpack")
    assert info.value.pos == 2


# --- types by type, not by name ------------------------------------------------


def make_dataclass(name):
    return dataclasses.make_dataclass(name, [("x", int)])(1)


LOOK_ALIKE_NAMES = ["Update", "Candidate", "Runtime", "Mandate", "Datetime", "ExternalUUID", "TimeZoneDecimal"]


@pytest.mark.parametrize("fmt", ["json", "msgpack", "cbor", "protobuf"])
@pytest.mark.parametrize("name", LOOK_ALIKE_NAMES)
def test_user_classes_are_not_taken_for_standard_types_by_name(serde, name, fmt):
    obj = make_dataclass(name)
    assert serde.deserialize(serde.serialize({"v": obj}, fmt), fmt) == {"v": {"x": 1 if fmt != "protobuf" else 1.0}}
    if fmt == "json":
        assert serde.serialize(obj) == orjson.dumps(obj)


class MyDate(datetime.date):
    pass


class StampedDatetime(datetime.datetime):
    pass


class MyTime(datetime.time):
    pass


class MyDecimal(decimal.Decimal):
    pass


class MyUUID(uuid.UUID):
    pass


class Shipdate:
    """Not a datetime.date, but named like one and able to say isoformat()."""

    def isoformat(self):
        return "2024-W01"


U = "12345678-1234-5678-1234-567812345678"
STANDARD_TYPES = [
    (datetime.date(2024, 1, 2), "2024-01-02"),
    (MyDate(2024, 1, 2), "2024-01-02"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05"),
    (StampedDatetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc), "2024-01-02T03:04:05+00:00"),
    (datetime.time(3, 4), "03:04:00"),
    (MyTime(3, 4, 5), "03:04:05"),
    (decimal.Decimal("1.10"), "1.10"),
    (MyDecimal("2.50"), "2.50"),
    (uuid.UUID(U), U),
    (MyUUID(U), U),
    (Shipdate(), "2024-W01"),
]


@pytest.mark.parametrize("fmt", ["json", "msgpack", "cbor"])
@pytest.mark.parametrize("value, text", STANDARD_TYPES)
def test_standard_types_and_subclasses_are_written_as_text(serde, value, text, fmt):
    assert serde.deserialize(serde.serialize([value], fmt), fmt) == [text]


@pytest.mark.parametrize("value, text", [v for v in STANDARD_TYPES if not isinstance(v[0], decimal.Decimal)])
def test_protobuf_writes_dates_and_uuids_as_text(serde, value, text):
    assert serde.deserialize(serde.serialize([value], "protobuf"), "protobuf") == [text]


# --- Enum -------------------------------------------------------------------------


class Color(enum.Enum):
    RED = 1
    NAMED = "green"
    PAIR = (1, 2)


class Level(enum.IntEnum):
    HIGH = 3


class Mode(str, enum.Enum):
    FAST = "fast"


ENUMS = [(Color.RED, 1), (Color.NAMED, "green"), (Color.PAIR, [1, 2]), (Level.HIGH, 3), (Mode.FAST, "fast")]


@pytest.mark.parametrize("fmt", ["json", "msgpack", "cbor"])
@pytest.mark.parametrize("member, value", ENUMS, ids=lambda v: str(v))
def test_enum_members_are_written_as_their_value(serde, member, value, fmt):
    assert serde.deserialize(serde.serialize({"m": member}, fmt), fmt) == {"m": value}
    if fmt == "json":
        assert serde.serialize({"m": member}) == orjson.dumps({"m": member})


# --- values a format cannot carry --------------------------------------------------


class Slotted:
    __slots__ = ("a",)


UNSUPPORTED = [
    ({1, 2}, "set", ALL_FORMATS),
    (frozenset(), "frozenset", ALL_FORMATS),
    (object(), "object", ALL_FORMATS),
    (Slotted(), "Slotted", ALL_FORMATS),
    (1 + 2j, "complex", ALL_FORMATS),
    (b"hi", "bytes", ["json", "protobuf"]),
    (bytearray(b"hi"), "bytearray", ALL_FORMATS),
    (2**64, "int", ["msgpack"]),
    (-(2**64), "int", ["msgpack"]),
    (10**400, "int", ["msgpack", "protobuf"]),
]


@pytest.mark.parametrize(
    "value, type_name, fmt",
    [(v, n, f) for v, n, formats in UNSUPPORTED for f in formats],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_values_without_a_form_raise_type_error_naming_the_type(serde, value, type_name, fmt):
    with pytest.raises(TypeError, match=type_name) as info:
        serde.serialize({"v": [value]}, fmt)
    assert isinstance(info.value, UnsupportedTypeError)
    if fmt == "json":
        with pytest.raises(TypeError):
            orjson.dumps({"v": [value]})


@pytest.mark.parametrize("fmt", ["json", "msgpack", "cbor"])
def test_serialize_to_buffer_refuses_alike(serde, fmt):
    with pytest.raises(UnsupportedTypeError, match="set"):
        serde.serialize_to_buffer({1}, fmt)


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_json_writes_non_finite_numbers_as_null(serde, value):
    assert serde.serialize([value]) == orjson.dumps([value]) == b"[null]"


# --- integers beyond 64 bits -------------------------------------------------------

BIG_INTEGERS = [2**64, 2**64 + 1, -(2**63) - 1, -(2**64), -(2**64) - 1, 2**200, -(3**150), 10**400]


@pytest.mark.parametrize("n", BIG_INTEGERS, ids=lambda n: f"{n.bit_length()}bit{'neg' if n < 0 else ''}")
def test_json_writes_big_integers_exactly(serde, n):
    data = serde.serialize({"n": n})
    assert data == b'{"n":' + str(n).encode() + b"}"
    assert json.loads(data) == {"n": n}
    back = serde.deserialize(data)
    assert back == {"n": n} and type(back["n"]) is int


@pytest.mark.parametrize("n", BIG_INTEGERS, ids=lambda n: f"{n.bit_length()}bit{'neg' if n < 0 else ''}")
def test_cbor_writes_big_integers_as_bignums(serde, n):
    data = serde.serialize(n, "cbor")
    assert data == cbor2.dumps(n)
    assert cbor2.loads(data) == n
    assert serde.deserialize(data, "cbor") == n
    assert serde.deserialize(cbor2.dumps([n, {"k": n}]), "cbor") == [n, {"k": n}]


def test_json_big_integers_sit_beside_other_numbers(serde):
    text = b'[1.5, 18446744073709551616, -1, {"a": 1e400, "b": -99999999999999999999}, 2.5e-3, 7]'
    assert serde.deserialize(text) == [1.5, 2**64, -1, {"a": None, "b": -99999999999999999999}, 2.5e-3, 7]


# --- nesting -------------------------------------------------------------------------


def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.mark.parametrize("fmt", ALL_FORMATS)
def test_the_deepest_value_written_reads_back(serde, fmt):
    value = nested(MAX_NESTING)
    assert serde.deserialize(serde.serialize(value, fmt), fmt) == value
    with pytest.raises(RuntimeError, match="recursion|nested"):
        serde.serialize(nested(MAX_NESTING + 1), fmt)


@pytest.mark.parametrize(
    "data, fmt",
    [
        (orjson.dumps(nested(128)), "json"),
        (b"[" * MAX_NESTING + b"]" * MAX_NESTING, "json"),
        (b"\x91" * (MAX_NESTING - 1) + b"\x90", "msgpack"),
        (b"\x81" * (MAX_NESTING - 1) + b"\x80", "cbor"),
    ],
    ids=["orjson 128", "json 1024", "msgpack 1024", "cbor 1024"],
)
def test_deep_reference_output_reads(serde, data, fmt):
    assert serde.deserialize(data, fmt) is not None


@pytest.mark.parametrize(
    "data, fmt",
    [
        (b"[" * (MAX_NESTING + 1) + b"]" * (MAX_NESTING + 1), "json"),
        (b"\x91" * MAX_NESTING + b"\x90", "msgpack"),
        (b"\x81" * MAX_NESTING + b"\x80", "cbor"),
    ],
    ids=["json", "msgpack", "cbor"],
)
def test_nesting_past_the_bound_is_refused(serde, data, fmt):
    with pytest.raises(DeserializationError, match="nesting too deep"):
        serde.deserialize(data, fmt)


# --- decode errors ---------------------------------------------------------------------

DECODE_ERRORS = [
    (b'{"a" 1}', "json", 5),
    (b"[1, 2", "json", 5),
    (b"[1]x", "json", 3),
    (b'{"a":\n  tru}', "json", 8),
    (b"", "json", 0),
    (b"\x92\x01\xc1", "msgpack", 2),
    (b"\x92\x01", "msgpack", 2),
    (b"\x81\x01\x02", "msgpack", 1),
    (b"\xa2\xff\xfe", "msgpack", 1),
    (b"\x82\x01\xd8\x20\x00", "cbor", 2),
    (b"\x82\x01", "cbor", 2),
    (b"\xa1\x01\x02", "cbor", 1),
    (b"", "cbor", 0),
    (b"\x1a\x05a", "protobuf", 0),
]


@pytest.mark.parametrize("data, fmt, pos", DECODE_ERRORS)
def test_decode_errors_carry_the_byte_position(serde, data, fmt, pos):
    with pytest.raises(DeserializationError) as info:
        serde.deserialize(data, fmt)
    error = info.value
    assert isinstance(error, ValueError) and isinstance(error, RuntimeError)
    assert str(error).startswith("Deserialization failed")
    assert (error.doc, error.pos) == (data, pos)
    if fmt == "json":
        assert isinstance(error, json.JSONDecodeError) and isinstance(error, JSONDeserializationError)
        assert error.lineno == data.count(b"\n", 0, pos) + 1
        assert error.colno == pos - (data.rfind(b"\n", 0, pos) + 1) + 1


@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda s: s.deserialize_msgpack(b"\x92\x01\xc1"), "MessagePack deserialization failed"),
        (lambda s: s.serialize_msgpack(b'{"a": }'), "JSON parse error"),
    ],
)
def test_conversion_errors_carry_the_byte_position(serde, call, prefix):
    with pytest.raises(DeserializationError, match=f"^{prefix}") as info:
        call(serde)
    assert info.value.pos in (2, 6)


# --- seeded differential round trips ------------------------------------------------


def random_value(rng, fmt, depth=0):
    kinds = ["none", "bool", "int", "float", "str"]
    if fmt != "json":
        kinds.append("bytes")
    if depth < 5:
        kinds += ["list", "dict"]
    kind = rng.choice(kinds)
    if kind == "none":
        return None
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "int":
        bits = rng.choice([7, 16, 32, 63, 64, 65, 128, 300] if fmt in ("json", "cbor") else [7, 16, 32, 63, 64])
        n = rng.getrandbits(bits)
        return -n - 1 if rng.random() < 0.5 and (fmt != "msgpack" or bits < 64) else n
    if kind == "float":
        return rng.choice([0.0, -0.0, 0.1, 1e300, -2.5e-300, rng.uniform(-1e6, 1e6)])
    if kind == "str":
        return "".join(chr(rng.choice([rng.randint(32, 126), rng.randint(0x80, 0xD7FF), 0x1F600])) for _ in range(rng.randint(0, 8)))
    if kind == "bytes":
        return rng.randbytes(rng.randint(0, 8))
    if kind == "list":
        return [random_value(rng, fmt, depth + 1) for _ in range(rng.randint(0, 4))]
    return {f"k{rng.randint(0, 50)}": random_value(rng, fmt, depth + 1) for _ in range(rng.randint(0, 4))}


def reference_dumps(fmt, value):
    return {
        "json": lambda v: json.dumps(v).encode(),
        "msgpack": lambda v: msgpack.packb(v, use_bin_type=True),
        "cbor": cbor2.dumps,
    }[fmt](value)


@pytest.mark.parametrize("fmt", ["json", "msgpack", "cbor"])
@pytest.mark.parametrize("seed", range(3))
def test_random_values_round_trip_against_the_references(serde, fmt, seed):
    rng = random.Random(seed)
    for _ in range(400):
        value = random_value(rng, fmt)
        ours = serde.serialize(value, fmt)
        loads = json.loads if fmt == "json" else lambda b: reference_loads(fmt, b)
        assert loads(ours) == value, value
        assert serde.deserialize(ours, fmt) == value, value
        assert serde.deserialize(reference_dumps(fmt, value), fmt) == value, value
