"""WebSocket over a raw socket: the upgrade request, client frames and
server frames, for what a client library would hide or refuse to send."""

import base64
import hashlib
import os
import struct

from tests.python.rawhttp import RawConnection, RawResponse

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="

CONTINUATION, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


def accept_value(key: str) -> str:
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def upgrade_request(path: str, key: str | None = SAMPLE_KEY, extra: tuple[str, ...] = (), upgrade: str = "websocket",
                    connection: str = "Upgrade") -> bytes:
    lines = [f"GET {path} HTTP/1.1", "Host: t", f"Upgrade: {upgrade}", f"Connection: {connection}",
             "Sec-WebSocket-Version: 13"]
    if key is not None:
        lines.append(f"Sec-WebSocket-Key: {key}")
    lines += extra
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def open_websocket(conn: RawConnection, path: str, **kwargs) -> RawResponse:
    """Sends the upgrade and reads the answer's head; frames stay in the buffer."""
    conn.send(upgrade_request(path, **kwargs))
    return conn.read_response()


def frame(opcode: int, payload: bytes = b"", fin: bool = True) -> bytes:
    """A masked client frame."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    mask = os.urandom(4)
    return head + mask + mask_bytes(payload, mask)


def mask_bytes(payload: bytes, mask: bytes) -> bytes:
    if not payload:
        return b""
    key = int.from_bytes((mask * (len(payload) // 4 + 1))[: len(payload)], "big")
    return (int.from_bytes(payload, "big") ^ key).to_bytes(len(payload), "big")


def close_frame(code: int | None = None) -> bytes:
    return frame(CLOSE, b"" if code is None else struct.pack("!H", code))


def read_frame(conn: RawConnection) -> tuple[int, bytes]:
    """One server frame as (opcode, payload); servers do not mask."""
    first, payload = read_frame_whole(conn)
    return first & 0x0F, payload


def read_frame_whole(conn: RawConnection) -> tuple[int, bytes]:
    """One server frame as (first byte: FIN, RSV1-3 and opcode, payload)."""
    first, second = conn.read_exact(2)
    assert not second & 0x80, "a server frame must not be masked"
    n = second & 0x7F
    if n == 126:
        (n,) = struct.unpack("!H", conn.read_exact(2))
    elif n == 127:
        (n,) = struct.unpack("!Q", conn.read_exact(8))
    return first, conn.read_exact(n)


def close_code(payload: bytes) -> int | None:
    return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
