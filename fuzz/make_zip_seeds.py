#!/usr/bin/env python3
"""Writes the seed archives of the zip fuzz target into fuzz/corpus/zip (reproducibly)."""
import io
import os
import stat
import sys
import zipfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "zip")
WHEN = (2024, 1, 1, 0, 0, 0)


def entry(name, mode=None, dos=None, folder=False, link=False, stored=False):
    info = zipfile.ZipInfo(name, WHEN)
    info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    if mode is not None or folder or link:
        info.create_system = 3  # Unix
        kind = stat.S_IFLNK if link else stat.S_IFDIR if folder else stat.S_IFREG
        info.external_attr = (kind | (mode if mode is not None else 0o755)) << 16
    elif dos is not None:
        info.create_system = 0  # MS-DOS
        info.external_attr = dos
    return info


def archive(name, items):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for info, data in items:
            z.writestr(info, data)
    data = buf.getvalue()
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    return data


def main():
    os.makedirs(OUT, exist_ok=True)
    build = archive("build.zip", [
        (entry("sample-ms_v1.0.0_darwin_amd64", mode=0o755), b"#!/bin/sh\necho sample\n"),
        (entry("config.json", mode=0o644), b'{"Port": 18101, "production": false}\n'),
        (entry("README.md", stored=True), b"# sample-ms\n"),
        (entry("docs/", folder=True), b""),
        (entry("docs/DESCRIPTION.md", dos=0x01), b"A sample service.\n"),
    ])
    archive("links_and_modes.zip", [
        (entry("bin/", folder=True), b""),
        (entry("bin/current", link=True), b"../etc/passwd"),
        (entry("bin/tool", mode=0o4755), b"\x7fELF"),
        (entry("x/./y/../z", mode=0o600), b"z"),
        (entry("dir-by-dos", dos=0x10), b""),
    ])
    archive("escapes.zip", [(entry("../outside", mode=0o644), b"no")])
    archive("absolute.zip", [(entry("/tmp/abs", mode=0o644), b"no")])
    archive("duplicate.zip", [(entry("a", mode=0o644), b"first"), (entry("./a", mode=0o644), b"2")])
    archive("empty.zip", [])
    with open(os.path.join(OUT, "truncated.zip"), "wb") as f:
        f.write(build[: len(build) // 2])


if __name__ == "__main__":
    sys.exit(main())
