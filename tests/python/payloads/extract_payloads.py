"""Rebuilds the payload files of this folder from local clones of the two
corpora (see README.md). Not run by the tests, which need no network:

    python extract_payloads.py GARDEN_GIT_DIR LLHTTP_GIT_DIR

Each payload keeps its bytes as a latin-1 string, so JSON carries any byte.
"""

import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Files of the llhttp fixtures that describe requests; pausing.md only
# exercises the parser's callbacks.
LLHTTP_FILES = [
    "connection", "content-length", "invalid", "lenient-header-value-relaxed", "lenient-headers",
    "method", "pipelining", "sample", "transfer-encoding", "uri",
]

# Payloads that begin with a complete, valid request followed by another
# valid one: a strict server may serve both.
GARDEN_FRONT_REQUESTS = {
    "pipelined_requests_with_ids": 2,
}


def git_show(git_dir: str, path: str) -> str:
    return subprocess.run(["git", "--git-dir", git_dir, "show", f"HEAD:{path}"], check=True,
                          capture_output=True).stdout.decode("utf-8")


def git_head(git_dir: str) -> str:
    return subprocess.run(["git", "--git-dir", git_dir, "rev-parse", "HEAD"], check=True,
                          capture_output=True, text=True).stdout.strip()


def unescape(text: str) -> str:
    """Python-style escapes as the corpora write them: \\r \\n \\t \\xHH."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n in "rnt":
                out.append({"r": "\r", "n": "\n", "t": "\t"}[n])
                i += 2
                continue
            if n == "x" and re.match(r"[0-9a-fA-F]{2}", text[i + 2:i + 4]):
                out.append(chr(int(text[i + 2:i + 4], 16)))
                i += 4
                continue
        out.append(c)
        i += 1
    return "".join(out)


def slug(text: str) -> str:
    return re.sub(r"[^a-z0-9]+", "_", text.lower()).strip("_")[:60]


def hidden_paths(request: str) -> list[str]:
    """Targets of request lines after the first that differ from the first
    one's: they can only reach the application from inside a body."""
    targets = re.findall(r"(?:^|\n)[A-Z]+ (\S+) HTTP/", request)
    return sorted({t for t in targets[1:] if t != targets[0]}) if targets else []


def garden(git_dir: str) -> list[dict]:
    text = git_show(git_dir, "TROPHIES.md")
    entries = []
    title = ""
    seen = set()
    for line in text.splitlines():
        numbered = re.match(r"\d+\. (.*)", line)
        if numbered:
            title = numbered.group(1)
            continue
        if "Payload:" not in line:
            continue
        parts = re.findall(r"`([^`]*)`", line)
        if not parts:
            continue  # described in words only
        request = "".join(unescape(p.encode("utf-8").decode("latin-1")) for p in parts)
        if request in seen or request.startswith("PRI * HTTP/2.0"):
            continue  # HTTP/2 prefaces are not for an HTTP/1.1 server
        seen.add(request)
        name = "garden_" + slug(title)
        if len(parts) > 1:
            name = "garden_pipelined_requests_with_ids"
        while any(e["name"] == name for e in entries):
            name += "_"
        key = name.removeprefix("garden_")
        front = GARDEN_FRONT_REQUESTS.get(key, 1)
        entries.append({"name": name, "request": request, "front_requests": front,
                        "hidden_paths": hidden_paths(request) if front == 1 else []})
    return entries


def llhttp_tests(text: str):
    """(heading, meta, http block, log block) for each fixture of a file."""
    heading = ""
    meta = None
    blocks = {}
    lines = text.splitlines(keepends=True)
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
            meta, blocks = None, {}
        elif line.startswith("<!-- meta="):
            meta = json.loads(line[len("<!-- meta="):line.rindex("-->")])
        elif line.startswith("```"):
            kind = line[3:].strip()
            body = []
            i += 1
            while not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            blocks[kind] = "".join(body)
            if kind == "log" and "http" in blocks:
                yield heading, meta or {}, blocks["http"], blocks["log"]
        i += 1


def llhttp_input(block: str) -> str:
    """The bytes a fixture stands for: lines end in CRLF, escapes decoded,
    other text as its UTF-8 bytes."""
    block = block.encode("utf-8").decode("latin-1")
    block = re.sub(r"\n$", "", block)
    block = re.sub(r"\\(\r\n|\r|\n)", "", block)
    block = re.sub(r"\r\n|\r|\n", "\r\n", block)
    block = block.replace("\\r", "\r").replace("\\n", "\n").replace("\\t", "\t").replace("\\f", "\f")
    return re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), block)


def with_host(request: str) -> str:
    """This server requires Host on HTTP/1.1: the first request gets one when
    it has none, after its request line, so the fixture's framing still
    reaches the application."""
    start = len(request) - len(request.lstrip("\r\n"))
    line_end = request.find("\r\n", start)
    if line_end < 0 or not request[start:line_end].endswith(" HTTP/1.1"):
        return request
    head_end = request.find("\r\n\r\n", start)
    head = request[start:head_end if head_end >= 0 else len(request)]
    if re.search(r"\r\nhost:", head, re.IGNORECASE):
        return request
    return request[:line_end + 2] + "Host: llhttp\r\n" + request[line_end + 2:]


def llhttp(git_dir: str) -> list[dict]:
    entries = []
    for file in LLHTTP_FILES:
        for heading, meta, block, log in llhttp_tests(git_show(git_dir, f"test/request/{file}.md")):
            if meta.get("type") != "request" or meta.get("skipBody") or "${" in block:
                continue  # lenient modes, and fixtures built by script
            request = with_host(llhttp_input(block))
            error = re.search(r'error code=(\d+) reason="([^"]*)"', log)
            # A request the application may see: its head parsed (a
            # streaming application sees a request before its body ends).
            entries.append({
                "name": f"llhttp_{slug(file)}_{slug(heading)}",
                "request": request,
                "front_requests": log.count("headers complete"),
                "llhttp_error": {"code": int(error.group(1)), "reason": error.group(2),
                                 "after_messages": log[:error.start()].count("message complete")} if error else None,
            })
    names = set()
    for e in entries:
        while e["name"] in names:
            e["name"] += "_"
        names.add(e["name"])
    return entries


def write(name: str, source: str, entries: list[dict]) -> None:
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
        json.dump({"source": source, "payloads": entries}, f, indent=1, ensure_ascii=True)
        f.write("\n")


def main() -> None:
    garden_dir, llhttp_dir = sys.argv[1:3]
    write("http_garden.json", f"narfindustries/http-garden TROPHIES.md at {git_head(garden_dir)}", garden(garden_dir))
    write("llhttp_requests.json", f"nodejs/llhttp test/request/*.md at {git_head(llhttp_dir)}", llhttp(llhttp_dir))


if __name__ == "__main__":
    main()
