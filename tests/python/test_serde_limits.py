"""Counts read from the input are claims: a reader must not make room for
every claim up front. A 1 MiB input of nested arrays, each claiming nearly
the whole input, must be refused without memory proportional to depth x
input size (which would be gigabytes here)."""

import tracemalloc

import pytest

from quelm import NativeSerde

SIZE = 1 << 20
DEPTH = 500


def nested_claims(header: bytes) -> bytes:
    head = b"".join(header + (SIZE - 5 * (d + 1)).to_bytes(4, "big") for d in range(DEPTH))
    return head + b"\x00" * (SIZE - len(head))


@pytest.mark.parametrize(
    "fmt, data",
    [
        ("msgpack", nested_claims(b"\xdd")),  # array 32
        ("cbor", nested_claims(b"\x9a")),  # array, 32-bit count
    ],
)
def test_claimed_counts_do_not_reserve_memory_up_front(fmt, data):
    serde = NativeSerde()
    tracemalloc.start()
    try:
        with pytest.raises(RuntimeError, match="^Deserialization failed"):
            serde.deserialize(data, fmt)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 32 * SIZE
