#!/usr/bin/env python3
"""Tells whether an install directory holds exactly the archives of a published version.

Compares the game's archives (.pk4, .zip, at any depth) by relative path and, inside each, by
file name and BLAKE2s of the contents, read with Python's zipfile alone. Prints the differences
and exits 1 when there are any.

Usage: compare_install.py INSTALL_DIR VERSION_DIR
"""
import hashlib
import os
import sys
import zipfile


def archives(root):
    found = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            if name.lower().endswith((".pk4", ".zip")):
                path = os.path.join(dirpath, name)
                with zipfile.ZipFile(path) as z:
                    found[os.path.relpath(path, root)] = {
                        info.filename: hashlib.blake2s(z.read(info)).hexdigest() for info in z.infolist()
                    }
    return found


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    installed, published = archives(sys.argv[1]), archives(sys.argv[2])
    problems = [f"missing archive {a}" for a in sorted(published.keys() - installed.keys())]
    problems += [f"extra archive {a}" for a in sorted(installed.keys() - published.keys())]
    for archive in sorted(published.keys() & installed.keys()):
        want, have = published[archive], installed[archive]
        problems += [f"{archive}: missing {f}" for f in sorted(want.keys() - have.keys())]
        problems += [f"{archive}: extra {f}" for f in sorted(have.keys() - want.keys())]
        problems += [f"{archive}: different {f}" for f in sorted(want.keys() & have.keys()) if want[f] != have[f]]
    for line in problems[:20]:
        print(line)
    if len(problems) > 20:
        print(f"... and {len(problems) - 20} more differences")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
