"""Proxy headers and the root path on the command line: believed from
trusted peers only."""

import json
import subprocess
import sys
import textwrap

import httpx
import pytest

from support import serve_command_line, stop_command_line

APP = textwrap.dedent(
    """
    from starlette.applications import Starlette
    from starlette.responses import JSONResponse
    from starlette.routing import Route

    async def echo(request):
        scope = request.scope
        return JSONResponse({"client": scope["client"], "scheme": scope["scheme"], "root_path": scope["root_path"]})

    app = Starlette(routes=[Route("/anything", echo)])
    """
)

# The files served from (the app_dir fixture).
APP_FILES = {"echoscope.py": APP}


def scope_seen(port, headers):
    with httpx.Client(timeout=10) as client:
        return json.loads(client.get(f"http://127.0.0.1:{port}/anything", headers=headers).text)


FORWARDED = {"x-forwarded-for": "198.51.100.4, 203.0.113.7", "x-forwarded-proto": "https"}


@pytest.mark.parametrize(
    "options, expected",
    [
        # The test client is 127.0.0.1: trusted by default once headers are on.
        (["--proxy-headers"], {"client": ["203.0.113.7", 0], "scheme": "https", "root_path": ""}),
        # Trusting the middle hop too moves the client one entry left.
        (["--proxy-headers", "--forwarded-allow-ips", "127.0.0.1,203.0.113.0/24"],
         {"client": ["198.51.100.4", 0], "scheme": "https", "root_path": ""}),
        # An untrusted peer cannot set either.
        (["--proxy-headers", "--forwarded-allow-ips", "10.0.0.1"], {"scheme": "http", "root_path": ""}),
        # Off by default.
        ([], {"scheme": "http", "root_path": ""}),
        (["--root-path", "/api"], {"scheme": "http", "root_path": "/api"}),
    ],
)
def test_proxy_headers_are_believed_only_from_trusted_peers(app_dir, options, expected):
    proc, port = serve_command_line(app_dir, "echoscope:app", *options)
    try:
        seen = scope_seen(port, FORWARDED)
    finally:
        out, _ = stop_command_line(proc)
    # The access line names the same client as the scope.
    access = next(line for line in out.splitlines() if '"GET /anything HTTP/1.1"' in line)
    assert access.split("quelm_core::access: ")[1].startswith(seen["client"][0] + (" " if seen["client"][1] == 0 else ":"))
    if "client" not in expected:
        assert seen["client"][0] == "127.0.0.1" and seen["client"][1] != 0
        seen.pop("client")
    assert seen == expected


def test_a_bad_trusted_list_is_refused(app_dir):
    result = subprocess.run(
        [sys.executable, "-m", "quelm", "echoscope:app", "--proxy-headers", "--forwarded-allow-ips", "10.0.0.0/99"],
        cwd=app_dir, capture_output=True, text=True, timeout=30,
    )
    assert result.returncode == 1
    assert result.stderr.strip() == "Error: argument 'forwarded_allow_ips': not an address or network: 10.0.0.0/99"
