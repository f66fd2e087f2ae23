#!/usr/bin/env python3
"""Makes the reference archives of this directory (run once; the archives are checked in).

Each archive shows one kind of real-world zip; README.txt says how each was made. Needs Info-ZIP
zip and Python's zipfile; the rest is written header by header.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TEXT = b"".join(b"line %d of a plain text file\n" % i for i in range(60))
DATE = (2020, 1, 2, 3, 4, 6)


def path(name):
    return os.path.join(HERE, name)


def info_zip(name, files, args, dirs=()):
    with tempfile.TemporaryDirectory() as work:
        for d in dirs:
            os.makedirs(os.path.join(work, d), exist_ok=True)
        for rel, data in files:
            os.makedirs(os.path.dirname(os.path.join(work, rel)) or work, exist_ok=True)
            with open(os.path.join(work, rel), "wb") as f:
                f.write(data)
            os.utime(os.path.join(work, rel), (1577934246, 1577934246))
        if os.path.exists(path(name)):
            os.remove(path(name))
        names = [d for d in dirs] + [rel for rel, _ in files]
        subprocess.run(["zip", "-q", "-X"] + args + [path(name)] + names, cwd=work, check=True)


def py_zip(name, entries, **kwargs):
    with zipfile.ZipFile(path(name), "w", **kwargs) as z:
        for entry_name, data, compress, flags in entries:
            info = zipfile.ZipInfo(entry_name, DATE)
            info.compress_type = compress
            info.flag_bits |= flags
            z.writestr(info, data)


def local_header(name, data, method, crc, csize, usize, flags=0, extra=b""):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0x2000, 0x5021, crc, csize, usize,
                       len(name), len(extra)) + name + extra + data


def central_header(name, method, crc, csize, usize, offset, flags=0, extra=b""):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0, 20, flags, method, 0x2000, 0x5021, crc, csize, usize,
                       len(name), len(extra), 0, 0, 0, 0, offset) + name + extra


def end_record(count, size, offset, total=None):
    total = count if total is None else total
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, total, size, offset, 0)


def raw_archive(name, entries, central=None, count=None):
    """entries: (name, stored data, method, crc, usize); central: list of (entry index, name override)."""
    body, offsets, records = b"", [], []
    for entry_name, data, method, crc, usize in entries:
        offsets.append(len(body))
        body += local_header(entry_name, data, method, crc, len(data), usize)
    for index, override in central or [(i, None) for i in range(len(entries))]:
        entry_name, data, method, crc, usize = entries[index]
        records.append(central_header(override or entry_name, method, crc, len(data), usize, offsets[index]))
    directory = b"".join(records)
    with open(path(name), "wb") as f:
        f.write(body + directory + end_record(len(records) if count is None else count, len(directory), len(body)))


def stored(entry_name, data):
    return (entry_name, data, 0, zlib.crc32(data), len(data))


def deflated(entry_name, data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = c.compress(data) + c.flush()
    return (entry_name, packed, 8, zlib.crc32(data), len(data))


def patch_method(name, method, flags=None):
    data = bytearray(open(path(name), "rb").read())
    for sig, at_method, at_flags in ((b"PK\x03\x04", 8, 6), (b"PK\x01\x02", 10, 8)):
        start = 0
        while (pos := data.find(sig, start)) >= 0:
            struct.pack_into("<H", data, pos + at_method, method)
            if flags is not None:
                struct.pack_into("<H", data, pos + at_flags, flags)
            start = pos + 4
    open(path(name), "wb").write(bytes(data))


def main():
    files = [("b.txt", TEXT), ("sub/x.txt", b"alpha\n"), ("c.bin", bytes(range(256)) * 8)]
    info_zip("infozip_dirs_extras.zip", files, ["-r"], dirs=["sub/"])
    info_zip("infozip_zip64_small.zip", files[:1], ["-fz"])
    info_zip("infozip_directories_only.zip", [], ["-r"], dirs=["a/", "a/b/"])
    info_zip("infozip_encrypted.zip", files[:1], ["-P", "secret"])
    with open(path("infozip_streamed.zip"), "wb") as out:
        with tempfile.TemporaryDirectory() as work:
            for rel, data in files[:1]:
                open(os.path.join(work, rel), "wb").write(data)
            out.write(subprocess.run(["zip", "-q", "-X", "-", "b.txt"], cwd=work, check=True,
                                     stdout=subprocess.PIPE).stdout)
    py_zip("python_jar_utf8_flag.jar", [("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\r\n", zipfile.ZIP_DEFLATED,
                                         0x800),
                                        ("caf\u00e9/na\u00efve.txt", TEXT, zipfile.ZIP_DEFLATED, 0x800),
                                        ("plain.txt", b"plain", zipfile.ZIP_STORED, 0x800)])
    with zipfile.ZipFile(path("python_zip64_extra.zip"), "w") as z:
        with z.open(zipfile.ZipInfo("big.bin", DATE), "w", force_zip64=True) as f:
            f.write(TEXT)
    py_zip("python_lzma.zip", [("a.txt", TEXT, zipfile.ZIP_LZMA, 0)])
    py_zip("python_bzip2.zip", [("a.txt", TEXT, zipfile.ZIP_BZIP2, 0)])
    py_zip("hand_deflate64.zip", [("a.txt", TEXT, zipfile.ZIP_DEFLATED, 0)])
    patch_method("hand_deflate64.zip", 9)
    py_zip("hand_aes.zip", [("a.txt", TEXT, zipfile.ZIP_STORED, 0)])
    patch_method("hand_aes.zip", 99, flags=1)
    py_zip("python_newline_name.zip", [("a.txt", b"a", zipfile.ZIP_STORED, 0),
                                       ("b\n[File other.zip||x]", b"b", zipfile.ZIP_STORED, 0)])

    raw_archive("hand_nul_in_name.zip", [stored(b"a.txt\x00hidden", b"data")])
    raw_archive("hand_shared_local_header.zip", [stored(b"first.txt", b"one"), stored(b"second.txt", b"two")],
                central=[(0, None), (0, None)])
    raw_archive("hand_count_too_small.zip", [stored(b"a.txt", b"one"), stored(b"b.txt", b"two")], count=1)
    raw_archive("hand_name_differs.zip", [stored(b"a.txt", b"one")], central=[(0, b"b.txt")])
    bad = stored(b"bad_crc.txt", b"stored contents")
    raw_archive("hand_bad_crc.zip", [stored(b"good.txt", b"fine"), (bad[0], bad[1], 0, bad[3] ^ 0xFF, bad[4])])
    good = deflated(b"broken.txt", TEXT)
    broken = good[1][:5] + bytes(b ^ 0x5A for b in good[1][5:15]) + good[1][15:]
    raw_archive("hand_broken_deflate.zip", [(good[0], broken, 8, good[3], good[4])])
    # The second entry's local header lies inside the first entry's data.
    inner = local_header(b"inner.txt", b"in", 0, zlib.crc32(b"in"), 2, 2)
    outer_data = b"head" + inner + b"tail"
    body = local_header(b"outer.bin", outer_data, 0, zlib.crc32(outer_data), len(outer_data), len(outer_data))
    directory = (central_header(b"outer.bin", 0, zlib.crc32(outer_data), len(outer_data), len(outer_data), 0) +
                 central_header(b"inner.txt", 0, zlib.crc32(b"in"), 2, 2, 30 + 9 + 4))
    open(path("hand_overlapping.zip"), "wb").write(body + directory + end_record(2, len(directory), len(body)))
    open(path("hand_empty.zip"), "wb").write(end_record(0, 0, 0))


if __name__ == "__main__":
    sys.exit(main())
