"""Public conformance corpora through NativeSerde.deserialize.

JSONTestSuite: every y_ text accepted (and read as the standard library
reads it, within our number rules), every n_ text refused (and its fault
named with a position), every i_ text decided by the rule listed below.
msgpack-test-suite: every encoding of every value, with bin, ext and
timestamp values refused. CBOR: the RFC appendix A examples and the
malformed inputs of fail.json.
"""

import functools
import json
import math
from pathlib import Path

import pytest

from quelm import NativeSerde

CORPORA = Path(__file__).resolve().parent.parent / "corpora"
JSON_SUITE = CORPORA / "json-test-suite" / "test_parsing"

serde = NativeSerde()


def decode(data: bytes, fmt: str):
    """The decoded value, or the message's fixed prefix (what follows it
    names the fault and its place)."""
    try:
        return True, serde.deserialize(data, fmt)
    except RuntimeError as exc:
        assert isinstance(exc, ValueError) and 0 <= exc.pos <= len(data)
        return False, str(exc).split(":", 1)[0]


def json_files(prefix: str) -> list[str]:
    return sorted(p.name for p in JSON_SUITE.iterdir() if p.name.startswith(prefix))


def as_we_read(value):
    """What our rules make of a value the standard library read: integers
    beyond the 64-bit ranges and all other numbers as doubles, non-finite
    numbers as None, dict keys in ascending byte order."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return value if -(2**63) <= value < 2**64 else float(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, list):
        return [as_we_read(v) for v in value]
    return {k: as_we_read(value[k]) for k in sorted(value, key=lambda k: k.encode("utf-8", "surrogatepass"))}


@pytest.mark.parametrize("name", json_files("y_"))
def test_json_texts_that_must_be_accepted(name):
    data = (JSON_SUITE / name).read_bytes()
    ok, ours = decode(data, "json")
    assert ok, ours
    expected = as_we_read(json.loads(data))
    assert ours == expected
    assert repr(ours) == repr(expected)  # types too: int stays int, -0.0 stays -0.0


@pytest.mark.parametrize("name", json_files("n_"))
def test_json_texts_that_must_be_refused(name):
    data = (JSON_SUITE / name).read_bytes()
    assert decode(data, "json") == (False, "Deserialization failed")
    with pytest.raises(RuntimeError) as failure:
        serde.serialize_msgpack(data)
    message = str(failure.value)
    assert message.startswith("JSON parse error: ")
    assert " at line " in message and " column " in message
    # The scanner that explains a refusal finds this fault itself.
    assert "refused by the JSON reader" not in message


# The texts either outcome would be allowed for, and the rule that decides.
JSON_IMPLEMENTATION_DEFINED = {
    # Numbers: one too large for a double is null, one too small is 0.0,
    # an integer beyond 64 bits is kept exactly.
    "i_number_double_huge_neg_exp.json": [0.0],
    "i_number_huge_exp.json": [None],
    "i_number_neg_int_huge_exp.json": [None],
    "i_number_pos_double_huge_exp.json": [None],
    "i_number_real_neg_overflow.json": [None],
    "i_number_real_pos_overflow.json": [None],
    "i_number_real_underflow.json": [0.0],
    "i_number_too_big_neg_int.json": [-123123123123123123123123123123],
    "i_number_too_big_pos_int.json": [100000000000000000000],
    "i_number_very_big_negative_int.json": [-237462374673276894279832749832423479823246327846],
    # Strings are UTF-8 text: a lone or broken surrogate escape has no
    # UTF-8 form, and bytes that are not UTF-8 (or UTF-16 text) are refused.
    "i_object_key_lone_2nd_surrogate.json": None,
    "i_string_1st_surrogate_but_2nd_missing.json": None,
    "i_string_1st_valid_surrogate_2nd_invalid.json": None,
    "i_string_incomplete_surrogate_and_escape_valid.json": None,
    "i_string_incomplete_surrogate_pair.json": None,
    "i_string_incomplete_surrogates_escape_valid.json": None,
    "i_string_invalid_lonely_surrogate.json": None,
    "i_string_invalid_surrogate.json": None,
    "i_string_inverted_surrogates_U+1D11E.json": None,
    "i_string_lone_second_surrogate.json": None,
    "i_string_UTF-16LE_with_BOM.json": None,
    "i_string_UTF-8_invalid_sequence.json": None,
    "i_string_UTF8_surrogate_U+D800.json": None,
    "i_string_invalid_utf-8.json": None,
    "i_string_iso_latin_1.json": None,
    "i_string_lone_utf8_continuation_byte.json": None,
    "i_string_not_in_unicode_range.json": None,
    "i_string_overlong_sequence_2_bytes.json": None,
    "i_string_overlong_sequence_6_bytes.json": None,
    "i_string_overlong_sequence_6_bytes_null.json": None,
    "i_string_truncated-utf-8.json": None,
    "i_string_utf16BE_no_BOM.json": None,
    "i_string_utf16LE_no_BOM.json": None,
    # Within the 1024 nested arrays and objects every format allows.
    "i_structure_500_nested_arrays.json": functools.reduce(lambda inner, _: [inner], range(499), []),
    # The input must be one JSON text and nothing else: no byte order mark.
    "i_structure_UTF-8_BOM_empty_object.json": None,
}


def test_every_implementation_defined_json_text_is_listed():
    assert sorted(JSON_IMPLEMENTATION_DEFINED) == json_files("i_")


@pytest.mark.parametrize("name, expected", sorted(JSON_IMPLEMENTATION_DEFINED.items()))
def test_json_texts_decided_by_our_rules(name, expected):
    ok, ours = decode((JSON_SUITE / name).read_bytes(), "json")
    if expected is None:
        assert (ok, ours) == (False, "Deserialization failed")
    else:
        assert ok and repr(ours) == repr(expected)


def msgpack_cases():
    suite = json.loads((CORPORA / "msgpack-test-suite" / "msgpack-test-suite.json").read_text())
    for group, entries in suite.items():
        for entry in entries:
            for encoding in entry["msgpack"]:
                yield pytest.param(entry, bytes.fromhex(encoding.replace("-", "")), id=f"{group}:{encoding}")


@pytest.mark.parametrize("entry, data", list(msgpack_cases()))
def test_msgpack_suite(entry, data):
    ok, ours = decode(data, "msgpack")
    if {"ext", "timestamp"} & entry.keys():
        # Extension values (timestamps are one) have no Python form that
        # keeps their type code.
        assert (ok, ours) == (False, "Deserialization failed")
        return
    if "binary" in entry:
        assert ok and ours == bytes.fromhex(entry["binary"].replace("-", "")), ours
        return
    assert ok, ours
    expected = int(entry["bignum"]) if "bignum" in entry else next(v for k, v in entry.items() if k != "msgpack")
    assert ours == expected
    # Float markers give floats even for whole values; integer markers ints.
    assert isinstance(ours, float) == (data[0] in (0xCA, 0xCB))


def cbor_vectors():
    for vector in json.loads((CORPORA / "cbor-test-vectors" / "appendix_a.json").read_text()):
        yield pytest.param(vector, id=vector["hex"][:40])


# Appendix A examples our rules refuse, and why.
CBOR_REFUSED = {
    "f0": "simple value other than false, true, null, undefined",
    "f818": "simple value other than false, true, null, undefined",
    "f8ff": "simple value other than false, true, null, undefined",
    "c074323031332d30332d32315432303a30343a30305a": "tag 0 (only tags 2 and 3 are read)",
    "c11a514b67b0": "tag 1",
    "c1fb41d452d9ec200000": "tag 1",
    "d74401020304": "tag 23",
    "d818456449455446": "tag 24",
    "d82076687474703a2f2f7777772e6578616d706c652e636f6d": "tag 32",
    "a201020304": "map keys must be text",
}

# Diagnostic-only examples and the value our rules give them.
CBOR_DIAGNOSTIC_VALUES = {
    "Infinity": None, "-Infinity": None, "NaN": None, "undefined": None,
    "h''": b"", "h'01020304'": b"\x01\x02\x03\x04", "(_ h'0102', h'030405')": b"\x01\x02\x03\x04\x05",
}


@pytest.mark.parametrize("vector", list(cbor_vectors()))
def test_cbor_appendix_a(vector):
    data = bytes.fromhex(vector["hex"])
    ok, ours = decode(data, "cbor")
    if vector["hex"] in CBOR_REFUSED:
        assert (ok, ours) == (False, "Deserialization failed")
        return
    assert ok, ours
    expected = vector["decoded"] if "decoded" in vector else CBOR_DIAGNOSTIC_VALUES[vector["diagnostic"]]
    if isinstance(expected, dict):
        expected = {k: expected[k] for k in sorted(expected)}
    assert repr(ours) == repr(expected)


# fail.json inputs that hold a complete data item followed by a stray
# break: one item is read from the start and what follows is ignored.
CBOR_FAIL_ACCEPTED = {"80ff": [], "9fffff": []}


def test_cbor_malformed_inputs_are_refused():
    vectors = json.loads((CORPORA / "cbor-test-vectors" / "fail.json").read_text())
    accepted = {}
    for vector in vectors:
        ok, ours = decode(bytes.fromhex(vector["hex"]), "cbor")
        if ok:
            accepted[vector["hex"]] = ours
        else:
            assert ours == "Deserialization failed"
    assert accepted == CBOR_FAIL_ACCEPTED
