#!/usr/bin/env python3
"""Checks that consecutive demo versions differ the way real updates do.

Most files identical; some changed, added and removed; some moved to another archive with the same
contents; an archive added or dropped; the game's executable script and icon in
glr_shared_stuff.zip; text that compresses and data that does not; every name made of the
game's own words. Reads with Python's zipfile.

Usage: check_versions.py VERSIONS_DIR OLD NEW [OLD NEW...]
"""
import hashlib
import os
import re
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo"))
from generate_game import AREAS, WORDS  # noqa: E402

# The game's folders, archives, kinds of file and versions, beside the generator's word lists.
GAME_TERMS = set(WORDS) | set(AREAS) | {
    "fms", "glr", "base01", "base02", "maps01", "maps02", "x", "m", "d", "shared", "stuff", "greyfen",
    "marrowby", "drillyard", "textures", "materials", "sound", "maps", "scripts", "models", "guis",
    "strings", "notes", "gloamreach", "x64", "GLR", "icon", "empty", "beta", "pk4", "zip", "jpg",
    "mtr", "ogg", "sndshd", "map", "aas", "script", "lwo", "gui", "txt", "cfg", "ico",
}


def files(root):
    found = {}
    methods = set()
    for dirpath, _, names in os.walk(root):
        for name in names:
            if name.endswith((".pk4", ".zip")):
                path = os.path.join(dirpath, name)
                with zipfile.ZipFile(path) as z:
                    for info in z.infolist():
                        data = z.read(info)
                        found[(os.path.relpath(path, root), info.filename)] = hashlib.blake2s(data).hexdigest()
                        methods.add(info.compress_type)
    return found, methods


def foreign_words(found, version):
    """Names (archive or entry) with a part that is not the game's own vocabulary."""
    problems = []
    for archive, name in sorted(found):
        for path in (archive, name):
            foreign = [w for w in re.split(r"[/_.-]", path) if w and not w.isdigit() and w not in GAME_TERMS]
            if foreign:
                problems.append(f"{version}: {path} has words not of the game: {', '.join(foreign)}")
    return sorted(set(problems))


def check(versions_dir, old, new):
    (before, _), (after, methods) = files(os.path.join(versions_dir, old)), files(os.path.join(versions_dir, new))
    problems = foreign_words(before, old) + foreign_words(after, new)
    if methods != {zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED}:
        problems.append(f"{new}: compression methods {methods}, expected stored and deflated")
    shared = {name for (archive, name) in after if archive == "glr_shared_stuff.zip"}
    if shared != {"gloamreach.x64", "GLR_icon.ico"}:
        problems.append(f"{new}: glr_shared_stuff.zip holds {sorted(shared)}")
    same = [k for k in after if before.get(k) == after[k]]
    changed = [k for k in after if k in before and before[k] != after[k]]
    old_contents = {}
    for (archive, name), digest in before.items():
        old_contents.setdefault((name, digest), set()).add(archive)
    moved = [k for k in after if k not in before and k[0] not in old_contents.get((k[1], after[k]), {k[0]})]
    added = [k for k in after if k not in before and (k[1], after[k]) not in old_contents]
    removed = [k for k in before if k not in after and not any(n == k[1] for (_, n) in after)]
    archives_before, archives_after = {a for a, _ in before}, {a for a, _ in after}
    counts = dict(changed=len(changed), moved=len(moved), added=len(added), removed=len(removed),
                  archives_added=len(archives_after - archives_before))
    problems += [f"{old} -> {new}: no file {kind}" for kind, n in counts.items() if n == 0]
    kept = [k for k in after if (k[1], after[k]) in old_contents]  # in place or moved
    if len(kept) < 0.7 * len(after):
        problems.append(f"{old} -> {new}: only {len(kept)} of {len(after)} files kept their contents")
    print(f"{old} -> {new}: {len(same)} identical in place, " + ", ".join(f"{n} {k}" for k, n in counts.items()))
    return problems


def main():
    args = sys.argv[1:]
    if len(args) < 3 or len(args) % 2 == 0:
        sys.exit(__doc__.strip().splitlines()[-1])
    problems = []
    for i in range(1, len(args), 2):
        problems += check(args[0], args[i], args[i + 1])
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
