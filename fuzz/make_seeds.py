"""Writes the seed corpora of the fuzz targets from the payload set
(tests/python/payloads): whole requests for the parser, and the bytes after
the head of chunked ones for the chunked body target.

    python fuzz/make_seeds.py OUT_DIR
"""

import glob
import json
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def main() -> None:
    out = sys.argv[1]
    parser_dir = os.path.join(out, "request_parser")
    chunked_dir = os.path.join(out, "chunked_body")
    os.makedirs(parser_dir, exist_ok=True)
    os.makedirs(chunked_dir, exist_ok=True)
    for path in sorted(glob.glob(os.path.join(ROOT, "tests", "python", "payloads", "*.json"))):
        with open(path, encoding="utf-8") as f:
            payloads = json.load(f)["payloads"]
        for entry in payloads:
            data = entry["request"].encode("latin-1")
            with open(os.path.join(parser_dir, entry["name"]), "wb") as f:
                f.write(data)
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0 and re.search(rb"transfer-encoding:[^\r\n]*chunked", data[:head_end], re.IGNORECASE):
                with open(os.path.join(chunked_dir, entry["name"]), "wb") as f:
                    f.write(data[head_end + 4:])


if __name__ == "__main__":
    main()
