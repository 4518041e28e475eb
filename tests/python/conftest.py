"""Shared fixtures: servers run in a subprocess on a free loopback port.
The plain helpers they use are in support.py."""

import os

import pytest

from support import Server, serving, start_server, write_files


@pytest.fixture
def queue():
    """A fresh job queue with the default settings."""
    from quelm import NativeQueue

    return NativeQueue()


def pytest_collection_modifyitems(config, items):
    """Under the sanitized build (make test-sanitize-binding), skips the tests
    whose checks the sanitizer's own memory use defeats."""
    if not os.environ.get("QUELM_SANITIZED"):
        return
    skip = pytest.mark.skip(reason="not under the sanitizers (see the no_sanitizer mark)")
    for item in items:
        if item.get_closest_marker("no_sanitizer"):
            item.add_marker(skip)


@pytest.fixture
def app_dir(tmp_path, request):
    """A folder holding the test module's ``APP_FILES`` (name: source), to
    serve from with the command line."""
    return write_files(tmp_path, request.module.APP_FILES)


@pytest.fixture
def serve():
    started: list[Server] = []

    def _serve(app: str, *extra: str, **kwargs) -> Server:
        server = start_server(app, *extra, **kwargs)
        started.append(server)
        return server

    yield _serve
    for server in started:
        server.stop()


@pytest.fixture(scope="module")
def fastapi_server():
    yield from serving("tests.python.apps.fastapi_app:app")


@pytest.fixture(scope="module")
def ws_server():
    yield from serving("tests.python.apps.ws_app:app")


@pytest.fixture(scope="module")
def starlette_ws_server():
    yield from serving("tests.python.apps.ws_app:starlette_app")
