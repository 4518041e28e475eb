"""A minimal HTTP/1.x client over raw sockets, for what httpx cannot send."""

import socket
from dataclasses import dataclass


@dataclass
class RawResponse:
    version: str
    status: int
    headers: list[tuple[str, str]]
    body: bytes
    chunks: list[bytes] | None = None
    reason: str = ""

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class RawConnection:
    def __init__(self, host: str, port: int, timeout: float = 10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""

    def close(self) -> None:
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def _fill(self) -> bool:
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buffer += data
        return True

    def _read_line(self) -> bytes:
        while b"\r\n" not in self.buffer:
            if not self._fill():
                raise ConnectionError("closed while reading a line")
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def read_exact(self, n: int) -> bytes:
        return self._read_exact(n)

    def _read_exact(self, n: int) -> bytes:
        while len(self.buffer) < n:
            if not self._fill():
                raise ConnectionError("closed while reading a body")
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_response(self, head_request: bool = False) -> RawResponse:
        status_line = self._read_line().decode("latin-1")
        version, status, reason = (status_line.split(" ", 2) + [""])[:3]
        headers = []
        while line := self._read_line():
            name, value = line.decode("latin-1").split(":", 1)
            headers.append((name, value.strip()))
        response = RawResponse(version, int(status), headers, b"", reason=reason)
        if head_request or response.status in (204, 304) or 100 <= response.status < 200:
            return response
        if (response.header("transfer-encoding") or "").lower().endswith("chunked"):
            response.chunks = []
            while True:
                size = int(self._read_line().split(b";")[0], 16)
                if size == 0:
                    while self._read_line():
                        pass
                    break
                response.chunks.append(self._read_exact(size))
                self._read_exact(2)
            response.body = b"".join(response.chunks)
        elif (length := response.header("content-length")) is not None:
            response.body = self._read_exact(int(length))
        else:
            while self._fill():
                pass
            response.body, self.buffer = self.buffer, b""
        return response

    def is_closed_by_peer(self) -> bool:
        """True once the server has closed the connection (after any buffered bytes)."""
        try:
            return not self._fill()
        except (ConnectionResetError, TimeoutError, socket.timeout):
            return False


def request(host: str, port: int, data: bytes, head_request: bool = False) -> RawResponse:
    with RawConnection(host, port) as conn:
        conn.send(data)
        return conn.read_response(head_request)
