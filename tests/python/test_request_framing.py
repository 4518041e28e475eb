"""Requests whose framing a server in front of this one could read
differently are refused with 400 and the connection closed, before the
application sees anything of them; sound ones are still served."""

import pytest

from tests.python.apps.probe_app import LENIENT_PATH
from tests.python.framing_probe import PROBE_APP, exchange, seen

SMUGGLED = b"ACE /smuggled HTTP/1.1\r\nHost: a\r\n\r\n"


@pytest.fixture(scope="module")
def probe(request):
    from tests.python.support import serving

    yield from serving(PROBE_APP)


@pytest.fixture(autouse=True)
def forget_earlier_requests(probe):
    seen(probe)


# Refused while the head is read: the application is handed nothing.
HEAD_REFUSALS = {
    "chunked-twice": b"POST /front HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + SMUGGLED,
    "chunked-identity-chunked":
        b"POST /front HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity, chunked\r\n\r\n" + SMUGGLED,
    "chunked-over-two-fields":
        b"POST /front HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
        + SMUGGLED,
    "length-list": b"POST /front HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\nhello",
    "length-twice": b"POST /front HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
    "folded-field": b"GET /front HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n",
    "folded-length": b"POST /front HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n 37\r\n\r\n" + SMUGGLED,
    "no-host": b"GET /front HTTP/1.1\r\n\r\n",
    "two-hosts": b"GET /front HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    "host-not-a-host": b"GET /front HTTP/1.1\r\nHost: a b/c\r\n\r\n",
    "target-bang": b"GET ! HTTP/1.1\r\nHost: a\r\n\r\n",
    "target-query-only": b"GET ?x=1 HTTP/1.1\r\nHost: a\r\n\r\n",
    "asterisk-on-get": b"GET * HTTP/1.1\r\nHost: a\r\n\r\n",
    "authority-form": b"CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n",
    "bare-lf-head": b"GET /front HTTP/1.1\nHost: a\n\n",
    "bare-lf-request-line": b"GET /front HTTP/1.1\nHost: a\r\n\r\n",
    "bare-lf-ends-head": b"GET /front HTTP/1.1\r\nHost: a\r\n\n",
    "version-suffix": b"GET /front HTTP/1.1x\r\nHost: a\r\n\r\n",
    "version-space": b"GET /front HTTP/ 1.1\r\nHost: a\r\n\r\n",
    "version-misspelt": b"GET /front HTTX/1.1\r\nHost: a\r\n\r\n",
}


@pytest.mark.parametrize("payload", HEAD_REFUSALS.values(), ids=HEAD_REFUSALS.keys())
def test_refused_head_gets_400_and_close_and_never_reaches_the_app(probe, payload):
    # No half-close: the server must answer and close on its own.
    result = exchange(probe.port, payload, half_close=False)
    assert not result.timed_out, result.raw
    assert result.statuses == [400]
    assert result.closed
    assert seen(probe) == []


# Refused while the body is read: whatever the handler did, the answer is
# 400, the connection closes, and nothing after the body runs as a request.
MALFORMED_CHUNKS = {
    "size-not-hex": b"zz\r\nhello\r\n0\r\n\r\n",
    "size-negative": b"-1\r\nhello\r\n0\r\n\r\n",
    "size-0x-prefix": b"0x5\r\nhello\r\n0\r\n\r\n",
    "size-17-digits": b"10000000000000000\r\nhello\r\n0\r\n\r\n",
    "data-without-crlf": b"5\r\nhelloXX0\r\n\r\n",
    "bare-lf-in-extension": b"5;a\nb\r\nhello\r\n0\r\n\r\n",
    "bare-lf-in-quoted-extension": b'5;a="x\ny"\r\nhello\r\n0\r\n\r\n',
    "cr-in-quoted-extension": b'5;a="x\ry"\r\nhello\r\n0\r\n\r\n',
    # Without a bound the server would buffer this line for as long as it grows.
    "endless-extension": b"1;" + b"a" * 70000,
}


@pytest.mark.parametrize("body", MALFORMED_CHUNKS.values(), ids=MALFORMED_CHUNKS.keys())
def test_malformed_chunked_body_gets_400_and_close(probe, body):
    payload = b"POST /front HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + body + SMUGGLED
    result = exchange(probe.port, payload, half_close=False)
    assert not result.timed_out, result.raw
    assert result.statuses == [400]
    assert result.closed
    assert all(r["path"] != "/smuggled" for r in seen(probe))


# The body's last line ended by bare LFs, with nothing after it: a parser
# waiting for CRLF would leave the client unanswered until a timeout.
BARE_LF_ENDINGS = {
    "last-chunk": b"5\r\nhello\r\n0\n\n",
    "after-last-chunk": b"5\r\nhello\r\n0\r\n\n",
    "after-trailer": b"5\r\nhello\r\n0\r\nX-T: y\n\n",
    "every-line": b"5\nhello\n0\n\n",
}


@pytest.mark.parametrize("body", BARE_LF_ENDINGS.values(), ids=BARE_LF_ENDINGS.keys())
def test_chunked_body_ended_by_bare_lf_gets_400_at_once(probe, body):
    payload = b"POST /front HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + body
    result = exchange(probe.port, payload, half_close=False)
    assert not result.timed_out, result.raw
    assert result.statuses == [400]
    assert result.closed


def test_malformed_body_is_400_even_when_the_app_answers_anyway(probe):
    # A body too long to arrive whole streams to the application, which
    # sees the end of it and answers 200: the connection still says 400.
    chunk = b"%x\r\n" % 65536 + b"b" * 65536 + b"\r\n"
    payload = (b"POST " + LENIENT_PATH.encode() + b" HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
               + chunk * 20 + b"zz\r\n" + SMUGGLED)
    result = exchange(probe.port, payload, half_close=False)
    assert not result.timed_out, result.raw[:200]
    assert result.statuses == [400]
    assert result.closed
    assert all(r["path"] != "/smuggled" for r in seen(probe))


@pytest.mark.parametrize(
    "version, status",
    [(b"HTTP/2.0", 505), (b"HTTP/3.0", 505), (b"HTTP/0.9", 505), (b"HTTP/1.2", 400), (b"HTTP/1.1x", 400),
     (b"HTTP/ 1.1", 400), (b"HTTX/1.1", 400), (b"HTTP/11", 400), (b"http/1.1", 400)],
)
def test_only_a_well_formed_unsupported_version_is_505(probe, version, status):
    result = exchange(probe.port, b"GET /front " + version + b"\r\nHost: a\r\n\r\n", half_close=False)
    assert result.statuses == [status]
    assert result.closed
    assert seen(probe) == []


ACCEPTED = {
    "absolute-form": (b"GET http://a/front?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/front"),
    "options-asterisk": (b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", None, None),
    "http10-without-host": (b"GET /front HTTP/1.0\r\n\r\n", "GET", "/front"),
    "codings-then-chunked": (
        b"POST /front HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5\r\nhello\r\n0\r\n\r\n", "POST", "/front"),
}


@pytest.mark.parametrize("payload, method, path", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_sound_requests_are_still_served(probe, payload, method, path):
    result = exchange(probe.port, payload, half_close=True)
    assert len(result.statuses) == 1 and result.statuses[0] < 500, result.raw
    assert result.statuses[0] != 400
    if method is not None:
        assert [(r["method"], r["path"]) for r in seen(probe)] == [(method, path)]
