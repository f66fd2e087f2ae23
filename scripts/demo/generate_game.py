#!/usr/bin/env python3
"""Writes three versions of a synthetic Gloamreach, one directory per version, for the demo server.

Each version is a set of game archives (.pk4, .zip) at the top level and under fms/, as the game's
real releases are: textures and sounds that do not compress, maps and scripts that do, files from
a few bytes to a few megabytes. Consecutive versions differ the way real updates do: most files
identical, some changed, added, removed or moved to another archive, an archive added, one split
into a new one. Everything is derived from fixed seeds, so a rerun writes the same bytes.

The archives come from Python's zipfile; the publishing step normalizes them for the analysis.

Usage: generate_game.py OUT_DIR [--size-mb N]
N is the size of one version's contents before compression (default 128, about 64 MB of archives).
"""
import argparse
import concurrent.futures
import functools
import hashlib
import math
import os
import random
import shutil
import struct
import sys
import zipfile
from dataclasses import dataclass, replace

RELEASES = [
    # name, release date
    ("1.0", (2026, 3, 2, 10, 0, 0)),
    ("1.1", (2026, 6, 15, 9, 30, 0)),
    ("1.2-beta", (2026, 11, 20, 18, 45, 0)),
]
SHARED_ZIP = "glr_shared_stuff.zip"

WORDS = (
    "gloam reach lantern ward keeper vault mist fen marrow hall drill yard guard thief rope arrow "
    "moss water fire gas flash mine key lock chest coin purse door window ledge beam rafter crate "
    "barrel torch candle shadow light lord lady servant cook priest haunt zombie spider rat bell "
    "clock tower crypt sewer street bridge canal market inn tavern manor chapel library study"
).split()
AREAS = ["city", "manor", "crypt", "sewer", "docks", "forest", "chapel"]


@dataclass(frozen=True)
class Entry:
    archive: str  # path below the game directory
    name: str  # path inside the archive
    kind: str  # "text", "binary" (incompressible, stored), "mixed" (compresses about 2:1)
    size: int
    seed: str  # identity of the contents: equal seeds give equal bytes
    date: tuple


def rng_for(*parts):
    digest = hashlib.blake2s(":".join(map(str, parts)).encode()).digest()
    return random.Random(int.from_bytes(digest[:8], "little"))


@functools.lru_cache(maxsize=None)
def text_lines():
    """Lines in the style of the game's definition files, shared by all text files."""
    rng = rng_for("lines")
    phrases = [" ".join(rng.choices(WORDS, k=rng.randint(3, 12))) for _ in range(500)]
    lines = [f'"{rng.choice(phrases)}" {rng.randint(0, 99999)} {rng.random():.4f}' for _ in range(5000)]
    return lines, sum(map(len, lines)) / len(lines) + 1


def contents(entry):
    rng = rng_for(entry.seed)
    if entry.kind == "binary":
        return rng.randbytes(entry.size)
    if entry.kind == "mixed":
        # Sixteen distinct byte values: half the entropy of random data.
        table = bytes((i % 16) * 17 for i in range(256))
        return rng.randbytes(entry.size).translate(table)
    pool, average = text_lines()
    text = "\n".join(rng.choices(pool, k=int(entry.size / average) + 2)) + "\n"
    return text.encode()[: entry.size]


def random_size(rng, largest):
    """Sizes spread evenly on a log scale, so small files are many and large ones carry the bytes."""
    return int(math.exp(rng.uniform(math.log(40), math.log(largest))))


# Archive layout of the first release: name, share of the version's size, what it holds.
LAYOUT = [
    ("glr_base01.pk4", 0.30, [("textures/{area}/{word}_{n}.jpg", "binary"), ("materials/{word}_{n}.mtr", "text")]),
    ("glr_base02.pk4", 0.22, [("sound/{area}/{word}_{n}.ogg", "binary"), ("sound/{word}_{n}.sndshd", "text")]),
    ("glr_maps01.pk4", 0.20, [("maps/{area}_{n}.map", "text"), ("maps/{area}_{n}.aas", "mixed")]),
    ("fms/glr_x.pk4", 0.14, [("scripts/{word}_{n}.script", "text"), ("models/{word}_{n}.lwo", "mixed"),
                             ("guis/{word}_{n}.gui", "text")]),
    ("fms/greyfen/m.pk4", 0.12, [("maps/greyfen_{n}.map", "text"), ("textures/greyfen/{word}_{n}.jpg", "binary"),
                                 ("notes_{n}.txt", "text")]),
]


def fill_archive(archive, budget, patterns, rng, tag, date):
    entries = []
    largest = max(4096, min(4 << 20, budget // 6))
    used = 0
    n = 0
    while used < budget:
        pattern, kind = rng.choice(patterns)
        name = pattern.format(area=rng.choice(AREAS), word=rng.choice(WORDS), n=n)
        size = min(random_size(rng, largest), budget - used + 40)
        entries.append(Entry(archive, name, kind, size, f"{tag}/{archive}/{name}", date))
        used += size
        n += 1
    return entries


def shared_stuff(version, date):
    script = (
        "#!/bin/sh\n"
        f'echo "Gloamreach {version} (demo build): the installer put me here; the game itself is not part of'
        ' the demo."\n'
    )
    return [
        Entry(SHARED_ZIP, "gloamreach.x64", "script:" + script, len(script), f"x64/{version}", date),
        Entry(SHARED_ZIP, "GLR_icon.ico", "icon", 0, "icon", RELEASES[0][1]),
    ]


def first_release(size, date):
    rng = rng_for("1.0", size)
    entries = []
    for archive, share, patterns in LAYOUT:
        entries += fill_archive(archive, int(size * share), patterns, rng, "1.0", date)
    entries.append(Entry("glr_base01.pk4", "empty.cfg", "text", 0, "empty", date))
    return entries + shared_stuff("1.0", date)


def next_release(previous, version, size, date, structural):
    """Most files stay; some change, some go, some move to another archive of the same kind, a few are new."""
    rng = rng_for(version, size)
    game = [e for e in previous if e.archive != SHARED_ZIP]
    archives = sorted({e.archive for e in game})
    result = []
    for e in game:
        roll = rng.random()
        if roll < 0.015:
            continue  # removed
        # Edits go mostly to scripts and definitions; big textures and sounds change seldom.
        if roll < 0.015 + (0.035 if e.size < 256 << 10 else 0.01):
            grown = max(0, int(e.size * rng.uniform(0.9, 1.15)))
            e = replace(e, size=grown, seed=f"{version}/{e.seed}", date=date)  # changed
        elif roll > 0.98:
            same_kind = [a for a in archives if a != e.archive and a.startswith(e.archive[:4])]
            if same_kind:
                e = replace(e, archive=rng.choice(same_kind))  # moved, bytes unchanged
        result.append(e)
    for n in range(max(3, len(game) // 50)):
        archive = rng.choice(archives)
        name = f"strings/{rng.choice(WORDS)}_{version}_{n}.txt"
        result.append(Entry(archive, name, "text", random_size(rng, 256 << 10), f"{version}/{archive}/{name}", date))
    result = structural(result, rng, version, size, date)
    return result + shared_stuff(version, date)


def add_marrowby(entries, rng, version, size, date):
    patterns = [("maps/marrowby_{n}.map", "text"), ("textures/marrowby/{word}_{n}.jpg", "binary")]
    return entries + fill_archive("fms/marrowby/marrowby.pk4", size // 20, patterns, rng, version, date)


def split_maps(entries, rng, version, size, date):
    """The old maps archive is dropped; its files live on in a new one, some of them reworked."""
    result = []
    for e in entries:
        if e.archive == "glr_maps01.pk4":
            e = replace(e, archive="glr_maps02.pk4")
            if rng.random() < 0.1:
                e = replace(e, seed=f"{version}/{e.seed}", date=date)
        result.append(e)
    patterns = [("maps/drillyard_{n}.map", "text"), ("textures/drillyard/{word}_{n}.jpg", "binary")]
    return result + fill_archive("fms/drillyard/d.pk4", size // 50, patterns, rng, version, date)


def icon():
    """A 32x32 icon: a pale lantern glow on the dark, as a BMP-in-ICO file."""
    w = h = 32
    pixels = bytearray()
    for y in range(h):  # bottom-up rows
        for x in range(w):
            d = math.hypot(x - 15.5, y - 15.5) / 16
            glow = max(0.0, 1.0 - d)
            pixels += bytes((int(40 + 60 * glow), int(90 + 140 * glow), int(120 + 135 * glow), 255))  # BGRA
    mask = bytes(4 * h)
    header = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + bytes(pixels) + mask
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", w, h, 0, 0, 1, 32, len(image), 22) + image


def entry_bytes(entry):
    if entry.kind.startswith("script:"):
        return entry.kind[len("script:"):].encode()
    if entry.kind == "icon":
        return icon()
    return contents(entry)


def write_version(entries, out_dir):
    shutil.rmtree(out_dir, ignore_errors=True)
    by_archive = {}
    for e in entries:
        by_archive.setdefault(e.archive, []).append(e)
    for archive, files in sorted(by_archive.items()):
        path = os.path.join(out_dir, archive)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with zipfile.ZipFile(path, "w") as z:
            for e in sorted(files, key=lambda e: e.name):
                info = zipfile.ZipInfo(e.name, date_time=e.date)
                stored = e.kind == "binary"
                info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
                executable = e.name == "gloamreach.x64"
                info.external_attr = (0o100755 if executable else 0o100644) << 16
                # Bulky model data was packed at the fastest level, as some of the game's tools do.
                z.writestr(info, entry_bytes(e), compresslevel=1 if e.kind == "mixed" else None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("--size-mb", type=float, default=128.0)
    args = parser.parse_args()
    size = int(args.size_mb * (1 << 20))
    if size < 1 << 18:
        sys.exit("--size-mb must be at least 0.25")

    (v10, d10), (v11, d11), (v12, d12) = RELEASES
    releases = {v10: first_release(size, d10)}
    releases[v11] = next_release(releases[v10], v11, size, d11, add_marrowby)
    releases[v12] = next_release(releases[v11], v12, size, d12, split_maps)
    outs = [os.path.join(args.out_dir, version) for version in releases]
    with concurrent.futures.ProcessPoolExecutor() as pool:
        list(pool.map(write_version, releases.values(), outs))
    for (version, entries), out in zip(releases.items(), outs):
        total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(out) for f in fs)
        print(f"{version}: {len(entries)} files in {len({e.archive for e in entries})} archives, {total >> 20} MB")


if __name__ == "__main__":
    main()
