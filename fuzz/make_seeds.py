"""Writes the seed corpora of the fuzz targets: from the payload set
(tests/python/payloads), whole requests for the parser and the bytes after
the head of chunked ones for the chunked body target; from the codec corpora
(tests/corpora), the JSON texts, the MessagePack and CBOR items (hex), and
the JSON values that parse written as google.protobuf.Value messages.

    python fuzz/make_seeds.py OUT_DIR
"""

import glob
import json
import math
import os
import re
import struct
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
CORPORA = os.path.join(ROOT, "tests", "corpora")


def write_seed(folder: str, name: str, data: bytes) -> None:
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def target_dir(out: str, target: str) -> str:
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    return folder


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def length_delimited(field: int, payload: bytes) -> bytes:
    return varint(field << 3 | 2) + varint(len(payload)) + payload


def proto_value(value) -> bytes:
    """google.protobuf.Value: null_value 1, number_value 2, string_value 3,
    bool_value 4, struct_value 5 (map field 1 of key 1 and Value 2),
    list_value 6 (repeated Value 1)."""
    if value is None:
        return varint(1 << 3) + varint(0)
    if isinstance(value, bool):
        return varint(4 << 3) + varint(int(value))
    if isinstance(value, (int, float)):
        number = float(value) if math.isfinite(float(value)) else 0.0
        return varint(2 << 3 | 1) + struct.pack("<d", number)
    if isinstance(value, str):
        return length_delimited(3, value.encode("utf-8", "surrogatepass"))
    if isinstance(value, list):
        return length_delimited(6, b"".join(length_delimited(1, proto_value(v)) for v in value))
    entries = b"".join(
        length_delimited(1, length_delimited(1, k.encode("utf-8", "surrogatepass")) + length_delimited(2, proto_value(v)))
        for k, v in value.items())
    return length_delimited(5, entries)


def json_seeds(out: str) -> list:
    """Copies every JSON text; returns the values of those Python reads."""
    folder = target_dir(out, "json_decoder")
    values = []
    for path in sorted(glob.glob(os.path.join(CORPORA, "json-test-suite", "test_parsing", "*.json"))):
        with open(path, "rb") as f:
            data = f.read()
        write_seed(folder, os.path.basename(path), data)
        try:
            values.append((os.path.basename(path), json.loads(data)))
        except (ValueError, RecursionError):
            pass
    return values


def msgpack_seeds(out: str) -> None:
    folder = target_dir(out, "msgpack_decoder")
    with open(os.path.join(CORPORA, "msgpack-test-suite", "msgpack-test-suite.json"), encoding="utf-8") as f:
        groups = json.load(f)
    for group, cases in groups.items():
        for i, case in enumerate(cases):
            for j, encoding in enumerate(case["msgpack"]):
                write_seed(folder, f"{group}-{i}-{j}", bytes.fromhex(encoding.replace("-", "")))


def cbor_seeds(out: str) -> None:
    folder = target_dir(out, "cbor_decoder")
    for name in ("appendix_a", "fail"):
        with open(os.path.join(CORPORA, "cbor-test-vectors", name + ".json"), encoding="utf-8") as f:
            cases = json.load(f)
        for i, case in enumerate(cases):
            write_seed(folder, f"{name}-{i}", bytes.fromhex(case["hex"]))


def protobuf_seeds(out: str, values: list) -> None:
    folder = target_dir(out, "protobuf_decoder")
    write_seed(folder, "empty", b"")
    for name, value in values:
        try:
            write_seed(folder, name, proto_value(value))
        except RecursionError:
            pass


def main() -> None:
    out = sys.argv[1]
    protobuf_seeds(out, json_seeds(out))
    msgpack_seeds(out)
    cbor_seeds(out)
    parser_dir = os.path.join(out, "request_parser")
    chunked_dir = os.path.join(out, "chunked_body")
    os.makedirs(parser_dir, exist_ok=True)
    os.makedirs(chunked_dir, exist_ok=True)
    for path in sorted(glob.glob(os.path.join(ROOT, "tests", "python", "payloads", "*.json"))):
        with open(path, encoding="utf-8") as f:
            payloads = json.load(f)["payloads"]
        for entry in payloads:
            data = entry["request"].encode("latin-1")
            with open(os.path.join(parser_dir, entry["name"]), "wb") as f:
                f.write(data)
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0 and re.search(rb"transfer-encoding:[^\r\n]*chunked", data[:head_end], re.IGNORECASE):
                with open(os.path.join(chunked_dir, entry["name"]), "wb") as f:
                    f.write(data[head_end + 4:])


if __name__ == "__main__":
    main()
