"""NativeSerde and QuelmBuffer as a user meets them: signatures, arguments,
format names, the zero-copy buffer, the pool, the timing counter, error
messages, and how the object walk decides what each Python object becomes."""

import collections
import ctypes
import dataclasses
import datetime
import decimal
import enum
import fractions
import gc
import json
import math
import re
import sys
import textwrap
import tracemalloc
import uuid

import cbor2
import msgpack
import pydantic
import pytest

import quelm
from quelm import UnsupportedTypeError
from quelm._quelm_engine import MetricsCollector, NativeSerde, QuelmBuffer
from support import run_python

FORMATS = ["json", "msgpack", "cbor", "protobuf"]
WALKED_FORMATS = ["json", "msgpack", "cbor"]
ERROR_PREFIX = {
    "json": "JSON serialization error: ",
    "msgpack": "MessagePack serialization error: ",
    "cbor": "CBOR serialization error: ",
}
# None in each format: tells which format a name selected.
NULL_BYTES = {"json": b"null", "msgpack": b"\xc0", "cbor": b"\xf6", "protobuf": b"\x08\x00"}


@pytest.fixture
def serde():
    return NativeSerde()


def counter() -> int:
    return MetricsCollector().serialization_time_ns


# --- surface -----------------------------------------------------------------


def test_package_exports_both_classes():
    assert quelm.NativeSerde is NativeSerde
    assert quelm.QuelmBuffer is QuelmBuffer
    assert {"NativeSerde", "QuelmBuffer"} <= set(quelm.__all__)


@pytest.mark.parametrize(
    "obj, signature",
    [
        (NativeSerde, "()"),
        (NativeSerde.serialize, '($self, data, format="json")'),
        (NativeSerde.serialize_to_buffer, '($self, data, format="json")'),
        (NativeSerde.deserialize, '($self, data, format="json")'),
        (NativeSerde.serialize_msgpack, "($self, data)"),
        (NativeSerde.deserialize_msgpack, "($self, data)"),
        (NativeSerde.get_type_name, "($self, obj)"),
        (QuelmBuffer.to_bytes, "($self)"),
        (QuelmBuffer.to_memoryview, "($self)"),
    ],
)
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature


@pytest.mark.parametrize(
    "method, first_line, mentions",
    [
        ("serialize", "Serialize a Python object to bytes in the given format.", ["single pass", "intermediate"]),
        ("serialize_to_buffer", "Serialize a Python object to a zero-copy QuelmBuffer.", []),
        ("deserialize", "Deserialize bytes back to a native Python object.", ["json string"]),
        ("serialize_msgpack", "Convenience: serialize a JSON byte string to Msgpack bytes.", []),
        ("deserialize_msgpack", "Convenience: deserialize Msgpack bytes and return JSON bytes.", []),
    ],
)
def test_docstrings(method, first_line, mentions):
    doc = getattr(NativeSerde, method).__doc__
    lines = doc.splitlines()
    assert lines[0] == first_line
    if mentions:
        # A paragraph follows, after one blank line.
        assert lines[1] == "" and lines[2]
        flat = " ".join(doc.lower().split())
        for word in mentions:
            assert word in flat
    else:
        assert doc == first_line


def test_members_without_docstrings():
    assert NativeSerde.get_type_name.__doc__ is None
    assert NativeSerde.pool_size.__doc__ is None


def test_buffer_has_no_other_members():
    public = {name for name in vars(QuelmBuffer) if not name.startswith("__")}
    assert public == {"to_bytes", "to_memoryview"}
    buffer = NativeSerde().serialize_to_buffer([1])
    with pytest.raises(TypeError):
        len(buffer)
    with pytest.raises(TypeError):
        buffer[0]


def test_pool_size_is_read_only(serde):
    with pytest.raises(AttributeError):
        serde.pool_size = 3


def test_buffer_has_no_constructor():
    with pytest.raises(TypeError) as info:
        QuelmBuffer()
    assert str(info.value) == "No constructor defined for QuelmBuffer"


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        NativeSerde(1)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda s: s.serialize(data=[1], format="json"), b"[1]"),
        (lambda s: s.serialize(format="msgpack", data=[1]), b"\x91\x01"),
        (lambda s: s.serialize([1], "cbor"), b"\x81\x01"),
        (lambda s: s.serialize([1]), b"[1]"),
        (lambda s: s.serialize_to_buffer(data=[1], format="cbor").to_bytes(), b"\x81\x01"),
        (lambda s: s.deserialize(data=b"\x81\x01", format="cbor"), [1]),
        (lambda s: s.deserialize(b"[1]"), [1]),
        (lambda s: s.serialize_msgpack(data=b"[1]"), b"\x91\x01"),
        (lambda s: s.deserialize_msgpack(data=b"\x91\x01"), b"[1]"),
        (lambda s: s.get_type_name(obj=[1]), "list"),
        # A keyword name built at run time is not interned.
        (lambda s: s.serialize(**{"".join(["da", "ta"]): [1]}), b"[1]"),
    ],
)
def test_arguments_by_position_and_keyword(serde, call, expected):
    assert call(serde) == expected


@pytest.mark.parametrize(
    "call, name, bad",
    [
        (lambda s: s.serialize(1, 1), "format", 1),
        (lambda s: s.serialize(1, format=b"json"), "format", b"json"),
        (lambda s: s.serialize_to_buffer(1, None), "format", None),
        (lambda s: s.deserialize(b"1", format=1.5), "format", 1.5),
        (lambda s: s.deserialize("1"), "data", "1"),
        (lambda s: s.deserialize(bytearray(b"1")), "data", bytearray(b"1")),
        (lambda s: s.deserialize(memoryview(b"1")), "data", memoryview(b"1")),
        (lambda s: s.serialize_msgpack("{}"), "data", "{}"),
        (lambda s: s.serialize_msgpack(bytearray(b"{}")), "data", bytearray()),
        (lambda s: s.deserialize_msgpack(None), "data", None),
        (lambda s: s.deserialize_msgpack(s.serialize_to_buffer(1, "msgpack")), "data", QuelmBuffer),
    ],
)
def test_argument_type_errors(serde, call, name, bad):
    with pytest.raises(TypeError) as info:
        call(serde)
    type_name = bad.__name__ if isinstance(bad, type) else type(bad).__name__
    assert str(info.value).startswith(f"argument '{name}': '{type_name}' object cannot be converted to ")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.serialize(), "serialize() missing required argument 'data'"),
        (lambda s: s.serialize(1, "json", 2), "serialize() takes at most 2 positional arguments but 3 were given"),
        (lambda s: s.serialize(1, fmt="json"), "serialize() got an unexpected keyword argument 'fmt'"),
        (lambda s: s.deserialize(b"1", data=b"1"), "deserialize() got multiple values for argument 'data'"),
        (lambda s: s.serialize_msgpack(b"1", b"1"), "serialize_msgpack() takes 1 positional argument but 2 were given"),
        (lambda s: s.get_type_name(), "get_type_name() missing required argument 'obj'"),
    ],
)
def test_argument_list_errors(serde, call, message):
    with pytest.raises(TypeError) as info:
        call(serde)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "obj, name",
    [
        (1, "int"),
        (True, "bool"),
        (None, "NoneType"),
        ({}, "dict"),
        (datetime.datetime(2024, 1, 2), "datetime"),
        (collections.OrderedDict(), "OrderedDict"),
        (decimal.Decimal("1"), "Decimal"),
        (NativeSerde, "type"),
    ],
)
def test_get_type_name(serde, obj, name):
    assert serde.get_type_name(obj) == name


# --- format names --------------------------------------------------------------


@pytest.mark.parametrize(
    "name, chosen",
    [
        ("json", "json"),
        ("JSON", "json"),
        ("  Json\t", "json"),
        ("application/json", "json"),
        ("Application/JSON; charset=utf-8", "json"),
        ("msgpack", "msgpack"),
        ("MessagePack", "msgpack"),
        ("application/x-msgpack", "msgpack"),
        (" APPLICATION/MSGPACK ", "msgpack"),
        # Full Unicode lower-casing: the Kelvin sign lower-cases to k.
        ("MSGPAC\u212a", "msgpack"),
        ("cbor", "cbor"),
        ("CBOR", "cbor"),
        ("application/cbor", "cbor"),
        ("protobuf", "protobuf"),
        ("proto", "protobuf"),
        ("application/x-protobuf", "protobuf"),
        ("\nPROTO\n", "protobuf"),
        # Containment, in the order json, msgpack, cbor, protobuf.
        ("json+cbor", "json"),
        ("protobuf-json", "json"),
        ("cbor/msgpack", "msgpack"),
        ("proto over cbor", "cbor"),
        ("x-msgpack-proto", "msgpack"),
        ("", "json"),
        ("   ", "json"),
        ("xml", "json"),
        ("yaml", "json"),
        ("bson", "json"),
        ("c b o r", "json"),
        ("mpack", "json"),
    ],
)
def test_format_names_chosen_by_containment(serde, name, chosen):
    assert serde.serialize(None, name) == NULL_BYTES[chosen]
    assert serde.serialize_to_buffer(None, name).to_bytes() == NULL_BYTES[chosen]
    assert serde.deserialize(NULL_BYTES[chosen], name) is None


# --- QuelmBuffer -------------------------------------------------------------------

BUFFER_CASES = [
    ({"b": [1, 2.5, None, True], "a": "x\n"}, "json"),
    ({"b": [1, 2.5, None, True], "a": "x\n"}, "msgpack"),
    ({"b": [1, 2.5, None, True], "a": "x\n"}, "cbor"),
    ({"b": [1, 2.5, None, True], "a": "x\n"}, "protobuf"),
    (list(range(5000)), "json"),
    (["\u00e9" * 70000], "msgpack"),
    ([], "cbor"),
    ({}, "protobuf"),
]


def python_getbuffer(obj, flags, with_view=True):
    """Asks for a buffer the way C code does, with the flags given."""
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    release = ctypes.pythonapi.PyBuffer_Release
    release.argtypes = [ctypes.c_void_p]
    view = ctypes.create_string_buffer(256)  # room for a Py_buffer
    get(obj, ctypes.addressof(view) if with_view else None, flags)
    release(ctypes.addressof(view))


@pytest.mark.parametrize("data, fmt", BUFFER_CASES)
def test_buffer_contents_equal_serialize(serde, data, fmt):
    expected = serde.serialize(data, fmt)
    buffer = serde.serialize_to_buffer(data, fmt)
    assert type(buffer) is QuelmBuffer
    assert buffer.to_bytes() == expected
    assert type(buffer.to_bytes()) is bytes
    view = buffer.to_memoryview()
    assert view.tobytes() == expected
    assert memoryview(buffer).tobytes() == expected
    assert bytes(buffer) == expected
    for mv in (view, memoryview(buffer)):
        assert mv.readonly
        assert mv.format == "B" and mv.itemsize == 1 and mv.ndim == 1
        assert mv.nbytes == len(expected) and mv.c_contiguous
        assert mv.obj is buffer
    with pytest.raises(TypeError):
        view[0:1] = b"x"


def test_writable_view_is_refused(serde):
    buffer = serde.serialize_to_buffer([1, 2])
    with pytest.raises(BufferError) as info:
        python_getbuffer(buffer, flags=1)  # PyBUF_WRITABLE
    assert str(info.value) == "Object is not writable."
    python_getbuffer(buffer, flags=0)
    assert buffer.to_bytes() == b"[1,2]"


def test_request_without_view_structure(serde):
    buffer = serde.serialize_to_buffer([1, 2])
    with pytest.raises(BufferError) as info:
        python_getbuffer(buffer, flags=0, with_view=False)
    assert str(info.value) == "View is null"


def test_buffer_outlives_its_serde_and_view_outlives_buffer():
    data = {"k": ["v" * 100] * 200}
    serde = NativeSerde()
    expected = serde.serialize(data, "msgpack")
    buffer = serde.serialize_to_buffer(data, "msgpack")
    del serde
    gc.collect()
    assert buffer.to_bytes() == expected
    view = buffer.to_memoryview()
    del buffer
    gc.collect()
    # Other allocations must not land in the bytes the view still shows.
    NativeSerde().serialize(["x" * 5000] * 10, "msgpack")
    assert view.tobytes() == expected
    view.release()


@pytest.mark.parametrize("fmt", WALKED_FORMATS)
def test_buffer_goes_back_to_the_pool_when_buffer_and_views_are_gone(serde, fmt):
    buffer = serde.serialize_to_buffer([1, "two"], fmt)
    assert serde.pool_size == 0
    view = memoryview(buffer)
    del buffer
    gc.collect()
    assert serde.pool_size == 0, "the view must keep the pooled bytes lent"
    view.release()
    gc.collect()
    assert serde.pool_size == 1


# --- pool ------------------------------------------------------------------------


@pytest.mark.parametrize("fmt", FORMATS)
def test_pool_size_zero_then_one(fmt):
    serde = NativeSerde()
    assert serde.pool_size == 0
    serde.serialize({"a": [1, 2, 3]}, fmt)
    assert serde.pool_size == 1
    for _ in range(5):
        serde.serialize({"a": list(range(3000))}, fmt)
    assert serde.pool_size == 1


@pytest.mark.parametrize("fmt", WALKED_FORMATS)
def test_failed_serialize_gives_its_buffer_back(fmt):
    serde = NativeSerde()
    with pytest.raises(RuntimeError):
        serde.serialize({1: 2}, fmt)
    assert serde.pool_size == 1
    with pytest.raises(RuntimeError):
        serde.serialize_to_buffer({1: 2}, fmt)
    assert serde.pool_size == 1


# --- outputs larger than a pooled buffer -----------------------------------------
# An output that outgrows its pooled buffer is written on in the bytes object
# returned, which grows as it is written (from the size of the last such
# output) and is cut to length at the end.

READERS = {
    "json": json.loads,
    "msgpack": lambda b: msgpack.unpackb(b, raw=False),
    "cbor": cbor2.loads,
}


def payload_of(size):
    """About `size` bytes in any format: strings that need escaping in JSON,
    numbers and nesting."""
    return [{"i": i, "text": 'line\n"quoted"' * 3, "x": i / 7} for i in range(size // 90 + 1)]


# Sizes taken in turn by one serde: below the pooled buffer, just over it,
# far over, smaller again (the size kept from the last is too large), and
# larger again (too small: the bytes grow while written).
SIZE_RUNS = [
    ("growing", [1000, 4000, 5000, 50_000, 400_000, 3_000_000]),
    ("shrinking", [3_000_000, 400_000, 50_000, 5000, 4000, 1000]),
    ("alternating", [300_000, 2000, 300_000, 6000, 1_000_000, 4100, 4096]),
]


@pytest.mark.parametrize("fmt", WALKED_FORMATS)
@pytest.mark.parametrize("sizes", [s for _, s in SIZE_RUNS], ids=[name for name, _ in SIZE_RUNS])
def test_outputs_of_every_size_come_out_whole_and_exact(fmt, sizes):
    serde = NativeSerde()
    for size in sizes:
        value = payload_of(size)
        data = serde.serialize(value, fmt)
        assert type(data) is bytes
        assert READERS[fmt](data) == value
        # The same bytes as a buffer that never leaves the pool.
        assert data == serde.serialize_to_buffer(value, fmt).to_bytes()
        assert serde.pool_size == 1


@pytest.mark.parametrize("fmt", WALKED_FORMATS)
def test_a_failure_after_a_large_output_began_leaves_the_serde_working(fmt):
    serde = NativeSerde()
    big = payload_of(200_000)
    with pytest.raises(TypeError):
        serde.serialize([*big, object.__new__(type("Opaque", (), {"__slots__": ()}))], fmt)
    assert serde.pool_size == 1
    assert READERS[fmt](serde.serialize(big, fmt)) == big


class NestedUse:
    """While it is being written, serializes a large value and lends a buffer
    with the same serde."""

    def __init__(self, serde, fmt):
        self.serde, self.fmt = serde, fmt

    def to_dict(self):
        inner = self.serde.serialize({"x": list(range(2000))}, self.fmt)
        held = self.serde.serialize_to_buffer([1, 2], self.fmt)
        return {"inner": READERS[self.fmt](inner)["x"][-1], "held": READERS[self.fmt](held.to_bytes())}


@pytest.mark.parametrize("fmt", WALKED_FORMATS)
def test_nested_calls_write_into_buffers_of_their_own(fmt):
    serde = NativeSerde()
    serde.serialize([0], fmt)
    data = serde.serialize({"a": "x" * 100, "nested": NestedUse(serde, fmt), "b": [1.5] * 10}, fmt)
    assert READERS[fmt](data) == {"a": "x" * 100, "nested": {"inner": 1999, "held": [1, 2]}, "b": [1.5] * 10}
    gc.collect()
    # The outer call's buffer and the one the nested calls shared.
    assert serde.pool_size == 2


def test_serdes_do_not_share_a_pool():
    a, b = NativeSerde(), NativeSerde()
    a.serialize([1])
    assert (a.pool_size, b.pool_size) == (1, 0)


# --- serialization-time counter -----------------------------------------------------

PAYLOAD = {"items": [{"id": i, "name": f"item {i}", "price": i * 1.5} for i in range(200)]}


@pytest.mark.parametrize("method", ["serialize", "serialize_to_buffer"])
@pytest.mark.parametrize("fmt", FORMATS)
def test_counter_grows_on_success(serde, method, fmt):
    before = counter()
    getattr(serde, method)(PAYLOAD, fmt)
    assert counter() > before


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.serialize({1: 2}, "json"),
        lambda s: s.serialize({1: 2}, "msgpack"),
        lambda s: s.serialize_to_buffer({1: 2}, "cbor"),
        lambda s: s.serialize({1: 2}, "protobuf"),
        lambda s: s.serialize_to_buffer({1: 2}, "protobuf"),
        lambda s: s.deserialize(b'{"a":[1,2,3]}'),
        lambda s: s.deserialize(b"\x81\xa1a\x01", "msgpack"),
        lambda s: s.deserialize(b"not json"),
        lambda s: s.serialize_msgpack(b'{"a":[1,2,3]}'),
        lambda s: s.serialize_msgpack(b"{"),
        lambda s: s.deserialize_msgpack(b"\x81\xa1a\x01"),
    ],
)
def test_counter_unchanged(serde, call):
    before = counter()
    try:
        call(serde)
    except (RuntimeError, TypeError):
        pass
    assert counter() == before


# --- failures -----------------------------------------------------------------------


class Boom(ValueError):
    pass


class Birthdate:
    """A user type whose name ends in "date"."""

    def __init__(self, result=None, raises=None):
        self.result, self.raises = result, raises

    def isoformat(self):
        if self.raises:
            raise self.raises
        return self.result


class RaisingToDict:
    def to_dict(self):
        raise Boom("no dict today")


class Errors:
    class Nested(Exception):
        pass


class RaisingNested:
    def model_dump(self):
        raise Errors.Nested("inner")


class ClearsItsList:
    """Empties the list that holds it while that list is being written."""

    def __init__(self, owner):
        self.owner = owner

    def to_dict(self):
        self.owner.clear()
        return {}


def shrinking_list():
    owner = [1]
    owner.insert(0, ClearsItsList(owner))
    return owner


@pytest.mark.parametrize("fmt", WALKED_FORMATS)
@pytest.mark.parametrize(
    "data, description",
    [
        ({1: 2}, r"TypeError: "),
        ({"ok": {b"k": 1}}, r"TypeError: "),
        ("\ud800", r"UnicodeEncodeError: .*surrogate"),
        ({"\udfff": 1}, r"UnicodeEncodeError: .*surrogate"),
        # As a container's item or value, where common items take a short way.
        (["ok", "\ud800"], r"UnicodeEncodeError: .*surrogate"),
        ({"k": "caf\xe9 \ud800"}, r"UnicodeEncodeError: .*surrogate"),
        (("\U0001f600", "\ud800"), r"UnicodeEncodeError: .*surrogate"),
        (Birthdate(raises=Boom("bad day")), r"Boom: bad day$"),
        (Birthdate(result=20240102), r""),
        ([RaisingToDict()], r"Boom: no dict today$"),
        # The exception's qualified name, not only its __name__.
        (RaisingNested(), r"Errors\.Nested: inner$"),

    ],
)
def test_walk_errors(serde, fmt, data, description):
    for method in (serde.serialize, serde.serialize_to_buffer):
        with pytest.raises(RuntimeError) as info:
            method(data, fmt)
        message = str(info.value)
        assert message.startswith(ERROR_PREFIX[fmt])
        assert re.match(description, message[len(ERROR_PREFIX[fmt]) :]), message
    assert serde.serialize([1], fmt) == NativeSerde().serialize([1], fmt)


@pytest.mark.parametrize("fmt", WALKED_FORMATS)
def test_list_emptied_while_written_fails_cleanly(serde, fmt):
    # Its length is already written: the walk must stop, not read past the end.
    with pytest.raises(RuntimeError) as info:
        serde.serialize(shrinking_list(), fmt)
    assert str(info.value).startswith(ERROR_PREFIX[fmt])
    assert serde.pool_size == 1


@pytest.mark.parametrize(
    "data, exc",
    [
        ({1: 2}, TypeError),
        ({"a": {"b": [{None: 1}]}}, TypeError),
        ("\ud800", UnicodeEncodeError),
        ({"\ud800": 1}, UnicodeEncodeError),
    ],
)
def test_protobuf_conversion_errors_propagate_unchanged(serde, data, exc):
    with pytest.raises(exc) as info:
        serde.serialize(data, "protobuf")
    assert not isinstance(info.value, RuntimeError)
    with pytest.raises(exc):
        serde.serialize_to_buffer(data, "protobuf")


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: s.deserialize(b"not json"), RuntimeError, "Deserialization failed"),
        (lambda s: s.deserialize(b"", "cbor"), RuntimeError, "Deserialization failed"),
        (lambda s: s.deserialize(b"", "msgpack"), RuntimeError, "Deserialization failed"),
        (lambda s: s.deserialize(b"", "json"), RuntimeError, "Deserialization failed"),
        (lambda s: s.deserialize(b"\xd4\x01\x00", "msgpack"), RuntimeError, "Deserialization failed"),
        (lambda s: s.deserialize(b"\xd8\x20\x00", "cbor"), RuntimeError, "Deserialization failed"),
        (lambda s: s.deserialize(b"\x1a\x05a", "protobuf"), RuntimeError, "Deserialization failed"),
        (lambda s: s.deserialize_msgpack(b"\xc4\x01a"), RuntimeError, "MessagePack deserialization failed"),
        (lambda s: s.deserialize_msgpack(b""), RuntimeError, "MessagePack deserialization failed"),
        (lambda s: s.deserialize_msgpack(b"\x81\x01\x02"), RuntimeError, "MessagePack deserialization failed"),
    ],
)
def test_decode_errors(serde, call, exc, message):
    # The message goes on to say what is wrong and where.
    with pytest.raises(exc) as info:
        call(serde)
    assert str(info.value).startswith(message + ": ")
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize(
    "text, line",
    [
        (b"{", 1),
        (b"[1,2,]", 1),
        (b'{\n  "a": 1,\n  x\n}', 3),
        (b"[1]\n\nnull", 3),
        (b"", 1),
    ],
)
def test_serialize_msgpack_parse_error_gives_line_and_column(serde, text, line):
    with pytest.raises(RuntimeError) as info:
        serde.serialize_msgpack(text)
    message = str(info.value)
    assert message.startswith("JSON parse error: ")
    assert re.search(rf"\bline\b\D{{0,3}}{line}\b", message), message
    assert re.search(r"\bcolumn\b\D{0,3}\d+", message), message


# --- what each object becomes (JSON shows the decision plainly) ---------------------


class Color(enum.IntEnum):
    RED = 1


class Indexable:
    def __index__(self):
        return 7


class Floatable:
    def __float__(self):
        return 2.5


class IndexFails:
    """A failed conversion is no error: the walk moves on to the next step."""

    def __index__(self):
        raise ValueError("no index")

    def __float__(self):
        return 1.5


class NumbersFail:
    def __init__(self):
        self.a = 1

    def __index__(self):
        raise ValueError("no index")

    def __float__(self):
        raise ZeroDivisionError("no float")


class Reentrant:
    """Serializes with the same engine while it is itself being written."""

    def __init__(self, serde):
        self.serde = serde

    def to_dict(self):
        return {"inner": self.serde.deserialize(self.serde.serialize({"x": [1, 2]}, "cbor"), "cbor")}


class MyDate:
    """Name ends in "Date": case matters, so this is an ordinary object."""

    def __init__(self):
        self.day = 2

    def isoformat(self):
        return "never used"


class Datetime:
    def isoformat(self):
        return "stamp"


class MyDecimal:
    def __str__(self):
        return "3.14"

    def __float__(self):
        return 0.0


class UUID:
    def __str__(self):
        return "not-a-real-uuid"


class Stamp(datetime.datetime):
    """A datetime under a name that ends in neither date nor time."""


class TaggedDict(dict):
    def to_dict(self):
        return {"from": "to_dict"}


class TaggedList(list):
    def to_dict(self):
        return {"from": "to_dict"}


Pair = collections.namedtuple("Pair", "left right")


class HasToDict:
    def to_dict(self):
        return {"x": 1}

    def model_dump(self):
        return {"from": "model_dump"}


class HasModelDump:
    def model_dump(self):
        return {"m": [1]}

    def dict(self):
        return {"from": "dict"}


class HasDict:
    def __init__(self):
        self.ignored = True

    def dict(self):
        return {"d": None}


class HasAttributes:
    def __init__(self):
        self.b = 1
        self.a = "two"


class LookupFails:
    """to_dict cannot be looked up: counts as absent."""

    @property
    def to_dict(self):
        raise AttributeError("hidden")

    def model_dump(self):
        return {"fell": "through"}


class ReturnsObject:
    def to_dict(self):
        return HasAttributes()


class Slotted:
    __slots__ = ("x",)

    def __init__(self):
        self.x = 1


@dataclasses.dataclass
class Point:
    x: int
    y: float
    tags: list


@dataclasses.dataclass(slots=True)
class SlottedPoint:
    x: int


class Model(pydantic.BaseModel):
    name: str
    size: int
    inner: list[int]


class Outer(pydantic.BaseModel):
    model: Model
    when: datetime.date


SHARED = NativeSerde()
DECISIONS = [
    ("none", None, b"null"),
    ("true", True, b"true"),
    ("false", False, b"false"),
    ("datetime", datetime.datetime(2024, 1, 2, 3, 4, 5), b'"2024-01-02T03:04:05"'),
    (
        "aware datetime",
        datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
        b'"2024-01-02T03:04:05.000006-05:00"',
    ),
    ("date", datetime.date(2024, 1, 2), b'"2024-01-02"'),
    ("time", datetime.time(3, 4, 5), b'"03:04:05"'),
    ("decimal before float", decimal.Decimal("1.10"), b'"1.10"'),
    ("decimal nan", decimal.Decimal("NaN"), b'"NaN"'),
    ("uuid", uuid.UUID("12345678-1234-5678-1234-567812345678"), b'"12345678-1234-5678-1234-567812345678"'),
    ("user type ending in date", Birthdate(result="soon"), b'"soon"'),
    ("user type ending in time", Datetime(), b'"stamp"'),
    ("user type ending in Decimal is no Decimal", MyDecimal(), b"0.0"),
    ("user type named UUID is no UUID", UUID(), b"{}"),
    ("name test is case-sensitive", MyDate(), b'{"day":2}'),
    ("datetime subclass under another name", Stamp(2024, 1, 2), b'"2024-01-02T00:00:00"'),
    ("bytes", b"hi", UnsupportedTypeError),
    ("empty bytes", b"", UnsupportedTypeError),
    ("bytearray is not bytes", bytearray(b"hi"), UnsupportedTypeError),
    ("zero", 0, b"0"),
    ("int64 max", 2**63 - 1, b"9223372036854775807"),
    ("int64 min", -(2**63), b"-9223372036854775808"),
    ("uint64 from 2**63", 2**63, b"9223372036854775808"),
    ("uint64 max", 2**64 - 1, b"18446744073709551615"),
    ("2**64 exactly", 2**64, b"18446744073709551616"),
    ("below int64 exactly", -(2**63) - 1, b"-9223372036854775809"),
    ("beyond double range exactly", 10**400, str(10**400).encode()),
    ("beyond double range negative exactly", -(10**400), str(-(10**400)).encode()),
    ("int enum", Color.RED, b"1"),
    ("index hook", Indexable(), b"7"),
    ("float hook", Floatable(), b"2.5"),
    ("fraction via float hook", fractions.Fraction(1, 2), b"0.5"),
    ("failed index hook falls to float", IndexFails(), b"1.5"),
    ("failed number hooks fall to __dict__", NumbersFail(), b'{"a":1}'),
    ("float", 2.5, b"2.5"),
    ("integral float", 1.0, b"1.0"),
    ("nan", float("nan"), b"null"),
    ("inf", float("inf"), b"null"),
    ("-inf", float("-inf"), b"null"),
    ("str", "plain", b'"plain"'),
    ("str subclass", type("Name", (str,), {})("sub"), b'"sub"'),
    ("insertion order", {"b": 1, "a": 2}, b'{"b":1,"a":2}'),
    ("str subclass key", {type("Key", (str,), {})("k"): 1}, b'{"k":1}'),
    ("ordered dict", collections.OrderedDict([("z", 1), ("y", 2)]), b'{"z":1,"y":2}'),
    ("dict subclass before to_dict", TaggedDict(a=1), b'{"a":1}'),
    ("list subclass before to_dict", TaggedList([1, 2]), b"[1,2]"),
    ("tuple", (1, "2"), b'[1,"2"]'),
    ("namedtuple", Pair(1, 2), b"[1,2]"),
    ("nested", {"a": [1, 2.5, None, True, "x\n"]}, b'{"a":[1,2.5,null,true,"x\\n"]}'),
    ("to_dict wins", HasToDict(), b'{"x":1}'),
    ("model_dump before dict", HasModelDump(), b'{"m":[1]}'),
    ("dict before __dict__", HasDict(), b'{"d":null}'),
    ("__dict__", HasAttributes(), b'{"b":1,"a":"two"}'),
    ("failed lookup counts as absent", LookupFails(), b'{"fell":"through"}'),
    ("to_dict result walked again", ReturnsObject(), b'{"b":1,"a":"two"}'),
    ("to_dict using the same engine", Reentrant(SHARED), b'{"inner":{"x":[1,2]}}'),
    ("slots without __dict__", Slotted(), UnsupportedTypeError),
    ("pydantic model", Model(name="n", size=3, inner=[1, 2]), b'{"name":"n","size":3,"inner":[1,2]}'),
    (
        "nested pydantic model",
        Outer(model=Model(name="n", size=3, inner=[]), when=datetime.date(2024, 1, 2)),
        b'{"model":{"name":"n","size":3,"inner":[]},"when":"2024-01-02"}',
    ),
    ("dataclass", Point(1, 2.0, ["t"]), b'{"x":1,"y":2.0,"tags":["t"]}'),
    ("slotted dataclass", SlottedPoint(1), UnsupportedTypeError),
    ("set", {1, 2}, UnsupportedTypeError),
    ("frozenset", frozenset(), UnsupportedTypeError),
    ("bare object", object(), UnsupportedTypeError),
    ("values inside containers too", [1, [{1, 2}]], UnsupportedTypeError),
]
# Rows that read back the same from every format: bytes are byte strings,
# NaN and infinities stay doubles outside JSON, and integers beyond 64 bits
# have a form of their own in each (see test_serde_faithful.py).
OUTSIDE_JSON_DIFFERS = {
    "bytes", "empty bytes", "nan", "inf", "-inf", "2**64 exactly", "below int64 exactly",
    "beyond double range exactly", "beyond double range negative exactly",
}
COMMON_ROWS = [row for row in DECISIONS if row[0] not in OUTSIDE_JSON_DIFFERS]


@pytest.mark.parametrize("data, expected", [row[1:] for row in DECISIONS], ids=[row[0] for row in DECISIONS])
def test_decision_order_json(data, expected):
    if expected is UnsupportedTypeError:
        with pytest.raises(UnsupportedTypeError, match=r"^JSON serialization error: Type is not serializable: \w+$"):
            SHARED.serialize(data, "json")
        return
    assert SHARED.serialize(data, "json") == expected
    assert SHARED.serialize_to_buffer(data, "json").to_bytes() == expected


@pytest.mark.parametrize("fmt", ["msgpack", "cbor"])
@pytest.mark.parametrize("data, expected", [row[1:] for row in COMMON_ROWS], ids=[row[0] for row in COMMON_ROWS])
def test_decision_order_binary_formats_agree_with_json(fmt, data, expected):
    if expected is UnsupportedTypeError:
        with pytest.raises(UnsupportedTypeError):
            SHARED.serialize(data, fmt)
        return
    written = SHARED.serialize(data, fmt)
    decoded = msgpack.unpackb(written) if fmt == "msgpack" else cbor2.loads(written)
    assert decoded == json.loads(expected)
    assert type(decoded) is type(json.loads(expected))


# --- what each object becomes in Protocol Buffers ----------------------------------


class NoHooks:
    def __init__(self):
        self.kept = "never"


PROTOBUF_CONVERSIONS = [
    ("none", None, None),
    ("bool", True, True),
    ("int", 5, 5.0),
    ("negative int", -5, -5.0),
    ("2**63", 2**63, 9.223372036854776e18),
    ("uint64 max", 2**64 - 1, 1.8446744073709552e19),
    ("2**64", 2**64, 1.8446744073709552e19),
    ("beyond double range", 10**400, UnsupportedTypeError),
    ("decimal by its float hook", decimal.Decimal("1.5"), 1.5),
    ("decimal nan", decimal.Decimal("NaN"), None),
    ("fraction", fractions.Fraction(1, 2), 0.5),
    ("int enum", Color.RED, 1.0),
    ("index hook", Indexable(), 7.0),
    ("failed index hook falls to float", IndexFails(), 1.5),
    ("inf", math.inf, None),
    ("nan", math.nan, None),
    ("-0.0", -0.0, -0.0),
    ("str subclass", type("Name", (str,), {})("s"), "s"),
    ("keys ascending", collections.OrderedDict(b=1, a=2), {"a": 2.0, "b": 1.0}),
    ("tuple", (1, "2"), [1.0, "2"]),
    ("nested", {"z": [None, {"y": True}], "a": ()}, {"a": [], "z": [None, {"y": True}]}),
    ("date", datetime.date(2024, 1, 2), "2024-01-02"),
    ("uuid", uuid.UUID(int=1), "00000000-0000-0000-0000-000000000001"),
    ("plain enum", enum.Enum("Plain", {"A": "a"}).A, "a"),
    ("bytes", b"x", UnsupportedTypeError),
    ("bytearray", bytearray(b"x"), UnsupportedTypeError),
    ("set", {1}, UnsupportedTypeError),
    ("frozenset", frozenset(), UnsupportedTypeError),
    ("to_dict", HasToDict(), {"x": 1.0}),
    ("__dict__", NoHooks(), {"kept": "never"}),
    ("failed number hooks fall to __dict__", NumbersFail(), {"a": 1.0}),
    ("dataclass", Point(1, 2.0, []), {"tags": [], "x": 1.0, "y": 2.0}),
    ("pydantic model", Model(name="n", size=1, inner=[]), {"inner": [], "name": "n", "size": 1.0}),
    ("object", object(), UnsupportedTypeError),
]


@pytest.mark.parametrize(
    "data, expected", [row[1:] for row in PROTOBUF_CONVERSIONS], ids=[row[0] for row in PROTOBUF_CONVERSIONS]
)
def test_protobuf_conversion_order(serde, data, expected):
    if expected is UnsupportedTypeError:
        with pytest.raises(UnsupportedTypeError, match="^Protobuf serialization error: "):
            serde.serialize(data, "protobuf")
        return
    # repr tells 1 from 1.0 and -0.0 from 0.0, and shows key order.
    assert repr(serde.deserialize(serde.serialize(data, "protobuf"), "protobuf")) == repr(expected)


# --- the walk meets a dictionary that changes under it --------------------------------


class Mutator:
    """Runs `change(parent)` from whichever hook the walk calls."""

    def __init__(self, parent, change):
        self.parent, self.change = parent, change


def grow(d):
    d["zz"] = 1


def swap_keys(d):
    # Same size, but the walk now sees one entry more than it began with.
    del d["first"]
    d["later"] = 1


def to_dict_mutator(parent, change):
    class M(Mutator):
        def to_dict(self):
            self.change(self.parent)
            return {}

    return M(parent, change)


def isoformat_mutator(parent, change):
    class Updatedate(Mutator):
        def isoformat(self):
            self.change(self.parent)
            return "x"

    return Updatedate(parent, change)


def index_mutator(parent, change):
    class I(Mutator):
        def __index__(self):
            self.change(self.parent)
            return 1

    return I(parent, change)


def str_mutator(parent, change):
    # A Decimal is written by str(); told by its type, not by its name.
    class WeirdDecimal(decimal.Decimal):
        def __str__(self):
            self.change(self.parent)
            return "1"

    weird = WeirdDecimal(1)
    weird.parent, weird.change = parent, change
    return weird


@pytest.mark.parametrize(
    "fmt, make",
    [
        ("json", to_dict_mutator),
        ("msgpack", to_dict_mutator),
        ("cbor", to_dict_mutator),
        ("json", isoformat_mutator),
        ("cbor", str_mutator),
        ("msgpack", index_mutator),
        ("protobuf", index_mutator),
    ],
)
@pytest.mark.parametrize(
    "change, message",
    [
        (grow, "dictionary changed size during iteration"),
        (swap_keys, "dictionary keys changed during iteration"),
    ],
)
def test_dict_changed_during_walk_is_an_internal_fault(serde, fmt, make, change, message):
    data = {"first": 0}
    data["hook"] = make(data, change)
    with pytest.raises(BaseException) as info:
        serde.serialize(data, fmt)
    assert not isinstance(info.value, Exception), repr(info.value)
    assert message in str(info.value)
    # The process and the object keep working.
    assert serde.serialize({"a": 1}, fmt) == NativeSerde().serialize({"a": 1}, fmt)


# --- depth -----------------------------------------------------------------------------


SELF_CONTAINING = {
    "list appended to itself": "data = []; data.append(data)",
    "dict holding itself": "data = {}; data['self'] = data",
    "to_dict returning its own object": "class Loop:\n    def to_dict(self): return self\ndata = Loop()",
    "to_dict returning a fresh object each time": "class Deeper:\n    def to_dict(self): return {'next': Deeper()}\ndata = Deeper()",
    "2000 nested lists": "data = []\nfor _ in range(1999): data = [data]",
}


@pytest.mark.parametrize("fmt", WALKED_FORMATS)
@pytest.mark.parametrize("build", SELF_CONTAINING.values(), ids=SELF_CONTAINING.keys())
def test_depth_limit_fails_cleanly(fmt, build):
    code = build + textwrap.dedent(f"""
        from quelm._quelm_engine import NativeSerde
        serde = NativeSerde()
        for method in (serde.serialize, serde.serialize_to_buffer):
            try:
                method(data, {fmt!r})
            except RuntimeError as e:
                print(e)
        print(serde.serialize([1], {fmt!r}).hex())
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert len(lines) == 3, result.stdout
    for line in lines[:2]:
        assert line.startswith(ERROR_PREFIX[fmt]) and re.search("depth|nest", line), line
    assert lines[2] == NativeSerde().serialize([1], fmt).hex()


@pytest.mark.parametrize("build", ["data = []; data.append(data)", "data = []\nfor _ in range(100000): data = [data]"])
def test_protobuf_self_containing_does_not_crash(build):
    code = build + textwrap.dedent("""
        from quelm._quelm_engine import NativeSerde
        try:
            NativeSerde().serialize(data, "protobuf")
            print("written")
        except Exception as e:
            print("raised", type(e).__name__)
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.startswith(("raised", "written"))


@pytest.mark.parametrize("fmt", WALKED_FORMATS)
@pytest.mark.parametrize("kind, levels", [("list", 1000), ("dict", 1000), ("to_dict", 500)])
def test_deep_but_bounded_nesting_is_written(serde, fmt, kind, levels):
    class Wrap:
        def __init__(self, inner):
            self.inner = inner

        def to_dict(self):
            return {"k": self.inner}

    data = 0
    for _ in range(levels):
        data = [data] if kind == "list" else {"k": data} if kind == "dict" else Wrap(data)
    out = serde.serialize(data, fmt)
    if fmt == "json":
        if kind == "list":
            assert out == b"[" * levels + b"0" + b"]" * levels
        else:
            assert out == b'{"k":' * levels + b"0" + b"}" * levels
    else:
        header = b"\x91" if kind == "list" else b"\x81\xa1k"
        if fmt == "cbor":
            header = b"\x81" if kind == "list" else b"\xa1\x61k"
        assert out == header * levels + b"\x00"


# --- references and memory --------------------------------------------------------------

SENTINEL = object()


class Leaky:
    """Gives the walk fresh objects to let go of on every call."""

    def to_dict(self):
        return {"s": "made " + str(id(self)), "held": [SENTINEL]}


LEAK_DATA = {
    "a": [1, 2.5, "x", None, True, b"hi", Leaky(), datetime.date(2024, 1, 2), decimal.Decimal("1.5"), 2**70],
    "held": SENTINEL,
}
LEAK_CALLS = {
    "serialize": lambda s, fmt: s.serialize(LEAK_DATA, fmt),
    "serialize_to_buffer and a view": lambda s, fmt: memoryview(s.serialize_to_buffer(LEAK_DATA, fmt)).tobytes(),
    "failed serialize": lambda s, fmt: s.serialize({"held": SENTINEL, "bad": {1: SENTINEL}}, fmt),
    "failing to_dict": lambda s, fmt: s.serialize([SENTINEL, RaisingToDict()], fmt),
    "deserialize": lambda s, fmt: s.deserialize(s.serialize({"k": [1, 2.5, "v" * 50, None]}, fmt), fmt),
    "failed deserialize": lambda s, fmt: s.deserialize(b"\xc1\xff", fmt),
}


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("call", LEAK_CALLS.values(), ids=LEAK_CALLS.keys())
def test_calls_keep_no_references_or_memory(serde, fmt, call):
    def run(times):
        for _ in range(times):
            try:
                call(serde, fmt)
            except (RuntimeError, TypeError):
                pass

    run(50)
    gc.collect()
    references = sys.getrefcount(SENTINEL)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        run(2000)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert sys.getrefcount(SENTINEL) == references
    # One object kept per call would be 2000 objects: far above this.
    assert grown < 16384, grown
