#!/usr/bin/env python3
"""Prints 'zip||file blake2s' for every file of every .pk4/.zip below a directory, sorted.

Reads the archives with Python's zipfile only, so that the result does not depend on the code
under test. Without a directory, reads lines 'zip||file' + TAB + hex contents from standard input
and prints the same form for them (the expected side of a comparison).
"""
import hashlib
import os
import sys
import zipfile


def main():
    lines = []
    if len(sys.argv) > 1:
        root = sys.argv[1]
        for dirpath, _, names in os.walk(root):
            for name in names:
                if not name.lower().endswith((".pk4", ".zip")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with zipfile.ZipFile(path) as archive:
                    for info in archive.infolist():
                        digest = hashlib.blake2s(archive.read(info)).hexdigest()
                        lines.append(f"{rel}||{info.filename} {digest}")
    else:
        for line in sys.stdin:
            place, hexdata = line.rstrip("\n").split("\t")
            lines.append(f"{place} {hashlib.blake2s(bytes.fromhex(hexdata)).hexdigest()}")
    for line in sorted(lines):
        print(line)


if __name__ == "__main__":
    main()
