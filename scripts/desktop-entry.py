#!/usr/bin/env python3
"""Writes Kestrow's desktop entry for an installed copy.

    desktop-entry.py PROGRAM OUT

PROGRAM is the absolute path of the installed `kestrow`; it is written into
Exec= quoted as desktop entries require, so a folder with blanks, quotes,
dollars, backslashes or percent signs still starts the right program.
"""
import os
import sys

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dist", "kestrow.desktop")

# Characters that make an Exec argument need quotes.
RESERVED = set(" \t\n\"'\\><~|&;$*?#()`")


def exec_argument(arg: str) -> str:
    if "\n" in arg or "\r" in arg:
        raise ValueError("a path with a line break cannot be written into a desktop entry")
    arg = arg.replace("%", "%%")
    if any(c in RESERVED for c in arg):
        arg = '"' + "".join("\\" + c if c in '"`$\\' else c for c in arg) + '"'
    # The value is a string too: its own escapes are undone before the
    # quotes are read, so every backslash is written twice.
    return arg.replace("\\", "\\\\")


def main() -> int:
    if len(sys.argv) != 3 or not os.path.isabs(sys.argv[1]):
        print("usage: desktop-entry.py /absolute/path/to/kestrow OUT", file=sys.stderr)
        return 2
    program, out = sys.argv[1], sys.argv[2]
    with open(TEMPLATE, encoding="utf-8") as f:
        text = f.read()
    try:
        line = "Exec=" + exec_argument(program)
    except ValueError as e:
        print("desktop-entry.py: " + str(e), file=sys.stderr)
        return 1
    text = "\n".join(line if l.startswith("Exec=") else l for l in text.split("\n"))
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(tmp, 0o644)
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
