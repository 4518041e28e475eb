"""HTTPS and WSS from the command line, with a certificate made for the test."""

import asyncio
import datetime
import ipaddress
import json
import socket
import ssl
import textwrap

import httpx
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from websockets.asyncio.client import connect

from support import free_port, run_command_line, serve_command_line, stop_command_line, write_files

APP = textwrap.dedent(
    """
    from starlette.applications import Starlette
    from starlette.responses import JSONResponse, Response, StreamingResponse
    from starlette.routing import Route, WebSocketRoute

    async def scope(request):
        return JSONResponse({"scheme": request.scope["scheme"], "server": request.scope["server"]})

    async def echo(request):
        body = await request.body()
        return JSONResponse({"length": len(body), "sum": sum(body) % 65536})

    async def stream(request):
        async def parts():
            for i in range(50):
                yield b"%d " % i * 200
        return StreamingResponse(parts())

    async def big(request):
        size = int(request.query_params["size"])
        return Response(bytes((i * 7 + size) % 251 for i in range(size)), media_type="application/octet-stream")

    async def ws(websocket):
        await websocket.accept()
        text = await websocket.receive_text()
        await websocket.send_text(websocket.scope["scheme"] + ":" + text)
        await websocket.close()

    app = Starlette(routes=[
        Route("/scope", scope), Route("/echo", echo, methods=["POST"]), Route("/stream", stream), Route("/big", big),
        WebSocketRoute("/ws", ws),
    ])
    """
)

# The files served from (the app_dir fixture).
APP_FILES = {"tlsapp.py": APP}


def write_certificate(directory):
    """A self-signed certificate for localhost and 127.0.0.1, its key apart
    and both in one file."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(
            x509.SubjectAlternativeName([x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False,
        )
        .sign(key, hashes.SHA256())
    )
    cert_pem = cert.public_bytes(serialization.Encoding.PEM)
    key_pem = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    paths = {name: directory / f"{name}.pem" for name in ("cert", "key", "both")}
    paths["cert"].write_bytes(cert_pem)
    paths["key"].write_bytes(key_pem)
    paths["both"].write_bytes(cert_pem + key_pem)
    return paths


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return write_certificate(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="module", params=["separate key", "key in the certificate file"])
def tls_server(request, tmp_path_factory, certificate):
    options = ["--ssl-certfile", str(certificate["cert"]), "--ssl-keyfile", str(certificate["key"])]
    if request.param == "key in the certificate file":
        options = ["--ssl-certfile", str(certificate["both"])]
    proc, port = serve_command_line(write_files(tmp_path_factory.mktemp("app"), APP_FILES), "tlsapp:app", *options)
    context = ssl.create_default_context(cafile=str(certificate["cert"]))
    yield proc, port, context
    stop_command_line(proc)


def test_https_requests_on_one_kept_alive_connection(tls_server):
    proc, port, context = tls_server
    body = bytes(range(256)) * 4096  # 1 MiB, read by the app over TLS
    with httpx.Client(verify=context, timeout=20) as client:
        seen = client.get(f"https://localhost:{port}/scope").json()
        echoed = client.post(f"https://localhost:{port}/echo", content=body).json()
        streamed = client.get(f"https://localhost:{port}/stream")
    assert seen == {"scheme": "https", "server": ["127.0.0.1", port]}
    assert echoed == {"length": len(body), "sum": sum(body) % 65536}
    assert streamed.status_code == 200
    assert streamed.content == b"".join(b"%d " % i * 200 for i in range(50))


# One send of each size, written as records of every fill: a byte, a
# record and one more, several records in one write and one more, and a
# body far beyond what one write or the kept send buffer holds.
BODY_SIZES = [1, 16 * 1024 + 1, 64 * 1024 + 1, 5 * 1024 * 1024 + 3]


@pytest.mark.parametrize("size", BODY_SIZES)
def test_bodies_of_every_size_arrive_whole_over_tls(tls_server, size):
    proc, port, context = tls_server
    expected = bytes((i * 7 + size) % 251 for i in range(size))
    with httpx.Client(verify=context, timeout=30) as client:
        # Twice on one connection: the second response follows whatever the
        # first left in the connection's buffers.
        for _ in range(2):
            response = client.get(f"https://localhost:{port}/big", params={"size": size})
            assert response.status_code == 200
            assert response.content == expected


def test_wss_scheme_and_messages(tls_server):
    proc, port, context = tls_server

    # The asyncio client, not the threaded one: that one may read the TLS 1.3
    # session tickets that follow the handshake on one thread while it writes
    # its request on another, which one TLS connection does not allow, and the
    # request is then lost on the client's side (seen about once in 500).
    async def converse():
        async with connect(f"wss://localhost:{port}/ws", ssl=context, open_timeout=10) as ws:
            await ws.send("hello")
            return await asyncio.wait_for(ws.recv(), 10)

    assert asyncio.run(converse()) == "wss:hello"


def test_plain_http_on_the_tls_port_is_dropped_and_serving_goes_on(tls_server):
    proc, port, context = tls_server
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        raw.sendall(b"GET /scope HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = raw.recv(4096)
    # Whatever TLS says to a client that does not speak it, never an HTTP answer.
    assert not answer.startswith(b"HTTP/")
    with httpx.Client(verify=context, timeout=10) as client:
        assert client.get(f"https://localhost:{port}/scope").json()["scheme"] == "https"


def test_an_untrusted_certificate_is_refused_by_the_client_not_the_server(tls_server):
    proc, port, context = tls_server
    with pytest.raises(httpx.ConnectError):
        httpx.get(f"https://localhost:{port}/scope", verify=ssl.create_default_context(), timeout=10)
    with httpx.Client(verify=context, timeout=10) as client:
        assert client.get(f"https://localhost:{port}/scope").status_code == 200


@pytest.mark.parametrize(
    "files, message",
    [
        (lambda c, d: ["--ssl-certfile", str(d / "missing.pem")], "cannot load the TLS certificate"),
        (lambda c, d: ["--ssl-certfile", str(c["cert"])], "cannot load the TLS private key"),
        (lambda c, d: ["--ssl-certfile", str(c["cert"]), "--ssl-keyfile", str(d / "other.pem")], "cannot load the TLS private key"),
    ],
    ids=["missing certificate", "no key anywhere", "key of another certificate"],
)
def test_unusable_certificate_files_are_one_line_and_exit_1(app_dir, certificate, files, message):
    (app_dir / "other").mkdir()
    (app_dir / "other.pem").write_bytes(write_certificate(app_dir / "other")["key"].read_bytes())
    done = run_command_line(app_dir, "tlsapp:app", "--port", str(free_port()), *files(certificate, app_dir))
    assert done.returncode == 1
    assert message in done.stderr
    assert "Traceback" not in done.stderr


def test_two_worker_processes_serve_tls(app_dir, certificate):
    proc, port = serve_command_line(
        app_dir,
        "tlsapp:app",
        "--workers",
        "2",
        "--ssl-certfile",
        str(certificate["cert"]),
        "--ssl-keyfile",
        str(certificate["key"]),
    )
    try:
        context = ssl.create_default_context(cafile=str(certificate["cert"]))
        with httpx.Client(verify=context, timeout=10) as client:
            assert json.loads(client.get(f"https://localhost:{port}/scope").text)["scheme"] == "https"
    finally:
        _, err = stop_command_line(proc)
    assert f"https://127.0.0.1:{port}" in err
