#!/usr/bin/env python3
"""Writes a gzip tar archive from a JSON list of entries.

Usage: make_archive.py OUT SPEC_JSON
Each entry: {"name", "type": "file"|"dir"|"symlink"|"hardlink", "data", "mode", "target"}.
Names are stored exactly as given, so "../x" and "/abs" reach the archive.
"""
import io
import json
import sys
import tarfile

out, spec = sys.argv[1], json.loads(sys.argv[2])
with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as tar:
    for entry in spec:
        info = tarfile.TarInfo(entry["name"])
        kind = entry.get("type", "file")
        info.mode = entry.get("mode", 0o755 if kind == "dir" else 0o644)
        data = entry.get("data", "").encode()
        if kind == "dir":
            info.type = tarfile.DIRTYPE
            tar.addfile(info)
        elif kind == "symlink":
            info.type = tarfile.SYMTYPE
            info.linkname = entry["target"]
            tar.addfile(info)
        elif kind == "hardlink":
            info.type = tarfile.LNKTYPE
            info.linkname = entry["target"]
            tar.addfile(info)
        else:
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
