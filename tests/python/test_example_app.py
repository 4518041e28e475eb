"""The example application serves as `make run` starts it."""

import pathlib

import httpx

from support import free_port, start_command_line, stop_command_line, wait_for_port

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_make_run_serves_the_example_app(tmp_path):
    port = free_port()
    proc = start_command_line(
        tmp_path, "app:app", "--app-dir", str(EXAMPLES), "--port", str(port), "--routing", "native"
    )
    try:
        wait_for_port("127.0.0.1", port, proc)
        with httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=10) as client:
            item = client.get("/items/1", params={"q": "hello"}).json()
            created = client.post("/items", json={"name": "pen", "price": 1.5, "tags": ["ink"]})
            countdown = client.get("/countdown/3")
            hello = client.get("/api/v1/hello").json()
    finally:
        out, err = stop_command_line(proc)
    assert item["item"]["name"] == "notebook" and item["q"] == "hello"
    assert (created.status_code, created.json()["item_id"]) == (201, 2), created.text
    assert countdown.status_code == 200 and countdown.text
    # Answered natively: not the Python handler's body.
    assert hello == {"message": "Welcome to Quelm!"}
    assert proc.returncode == 0, err
    assert f"Quelm running on http://127.0.0.1:{port}" in err
