"""Listening on a Unix socket for ``--uds``.

A socket file left behind by a server that is gone (nothing accepts on it)
is replaced; one a running server still accepts on is refused, and so is a
path that is not a socket at all, so that no other file is ever deleted.
"""

from __future__ import annotations

import errno
import os
import socket
import stat


def bind_unix(path: str, backlog: int = 4096) -> socket.socket:
    """A listening socket at ``path``, readable and writable by every local
    user (as a TCP port on the loopback address would be)."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        pass
    else:
        if not stat.S_ISSOCK(mode):
            raise OSError(errno.EEXIST, f"{path} exists and is not a socket")
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect(path)
        except ConnectionRefusedError:
            os.unlink(path)
        else:
            raise OSError(errno.EADDRINUSE, f"{path} is in use by a running server")
        finally:
            probe.close()
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.bind(path)
        os.chmod(path, 0o666)
        sock.listen(backlog)
    except BaseException:
        sock.close()
        raise
    return sock


def socket_inode(path: str) -> int:
    return os.lstat(path).st_ino


def remove_socket_file(path: str, inode: int) -> None:
    """Removes the socket file once serving is over, unless another server
    has bound the path since (its file has another inode)."""
    try:
        if os.lstat(path).st_ino == inode:
            os.unlink(path)
    except OSError:
        pass
