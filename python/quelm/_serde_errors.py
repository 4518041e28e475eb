"""Exceptions NativeSerde raises: a value a format cannot carry, and input a
decoder refuses (with the byte offset of the fault).

Each also derives from RuntimeError, which these failures raised before they
had classes of their own, so existing handlers keep catching them.
"""

from __future__ import annotations

import json


class UnsupportedTypeError(TypeError, RuntimeError):
    """A value the chosen format cannot carry was given to ``serialize()``."""


class DeserializationError(ValueError, RuntimeError):
    """Input refused by a decoder.

    ``msg`` says what is wrong, ``doc`` is the refused bytes and ``pos`` the
    byte offset of the fault.
    """

    msg: str
    doc: bytes
    pos: int

    def __init__(self, msg: str, doc: bytes, pos: int) -> None:
        ValueError.__init__(self, f"{msg} (at byte {pos})")
        self.msg = msg
        self.doc = doc
        self.pos = pos

    def __reduce__(self) -> tuple[type[DeserializationError], tuple[str, bytes, int]]:
        return self.__class__, (self.msg, self.doc, self.pos)


class JSONDeserializationError(DeserializationError, json.JSONDecodeError):
    """JSON refused by a decoder: a ``json.JSONDecodeError`` whose ``doc`` is
    the input bytes and whose ``pos`` is a byte offset; ``colno`` counts
    characters, as ``json`` does."""

    doc: bytes  # type: ignore[assignment]

    def __init__(self, msg: str, doc: bytes, pos: int) -> None:
        lineno = doc.count(b"\n", 0, pos) + 1
        line_start = doc.rfind(b"\n", 0, pos) + 1
        colno = len(doc[line_start:pos].decode("utf-8", "replace")) + 1
        ValueError.__init__(self, f"{msg} at line {lineno} column {colno} (byte {pos})")
        self.msg = msg
        self.doc = doc
        self.pos = pos
        self.lineno = lineno
        self.colno = colno
