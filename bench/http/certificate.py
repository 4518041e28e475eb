"""A throwaway self-signed certificate for the HTTPS measurements of run.py.

Made with the `openssl` command (Debian's `openssl` package). The key is a
P-256 EC key written as PKCS#8 ("BEGIN PRIVATE KEY"), which every server
here reads (granian takes PKCS#8 only); the certificate names 127.0.0.1 and
localhost, and lives for one day: wrk does not verify it anyway.
"""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"


def openssl_version() -> str:
    try:
        out = subprocess.run([OPENSSL, "version"], capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return "openssl ?"
    return out.stdout.strip() or "openssl ?"


def make_self_signed(directory: Path) -> tuple[Path, Path]:
    """Writes cert.pem and key.pem into `directory`; returns their paths."""
    cert, key = directory / "cert.pem", directory / "key.pem"
    cmd = [
        OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
        "-keyout", str(key), "-out", str(cert),
    ]  # fmt: skip
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise RuntimeError(f"openssl failed ({out.returncode}): {out.stderr.strip()}")
    return cert, key
