#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into OUTDIR/<target>/.

Seeds are small valid inputs of each format, made here (Python's zipfile and hashlib) and from
the server captures in tests/data/multipart, so the fuzzer starts from the shapes that matter.
Usage: make_corpus.py OUTDIR SERVER_ROOT_URL
"""
import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CAPTURES = os.path.join(HERE, "..", "tests", "data", "multipart")


def file_bytes(i):
    """Byte i of the 6000-byte file the multipart captures were taken from."""
    return bytes((k * 37 + 11) % 256 for k in i)


def manifest_ini():
    digest = hashlib.blake2s(b"textures").hexdigest()
    return (
        "[File base/pak000.pk4||textures/t000.dds]\n"
        f"contentsHash={digest}\ncompressedHash={digest}\nbyterange=0-87\npackage=game\n"
        "crc32=3735928559\nlastModTime=1512570880\ncompressionMethod=8\ngpbitFlag=2\n"
        "compressedSize=41\ncontentsSize=120\ninternalAttribs=1\nexternalAttribs=32\n\n"
        "[File base/maps/maps.pk4||maps/empty.map]\n"
        f"contentsHash={'0' * 64}\ncompressedHash={'0' * 64}\nbyterange=0-0\npackage=\n"
        "crc32=0\nlastModTime=0\ncompressionMethod=0\ngpbitFlag=0\n"
        "compressedSize=0\ncontentsSize=0\ninternalAttribs=0\nexternalAttribs=0\n"
    )


def installer_config(root):
    return (
        f"[Mirror official]\nurl={root}mirror/\nweight=1\n\n"
        "[Mirror backup]\nurl=http://mirror.example.net/glr/\nweight=0.5\nhidden=1\n\n"
        "[Version release/1.0]\nfolder=release\ndefault=\n"
        "manifestUrl=${MIRROR}1.0/manifest.iniz\nmanifestUrl_fallback=" + root + "1.0/manifest.iniz\n\n"
        "[Version release/1.1]\nfolder=release\nmanifestUrl=${MIRROR}1.1/manifest.iniz\ndepends=release/1.0\n"
    )


def zip_bytes(entries, **kwargs):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", **kwargs) as archive:
        for name, data, method in entries:
            info = zipfile.ZipInfo(name, date_time=(2017, 12, 6, 10, 0, 0))
            info.compress_type = method
            if name.endswith("/"):
                info.external_attr = 0x10
            archive.writestr(info, data)
    return buffer.getvalue()


def info_zip_seeds():
    """Archives from Info-ZIP's zip, when it is installed: extra fields, and a data descriptor
    from a streamed entry."""
    if not shutil.which("zip"):
        return {}
    seeds = {}
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "maps"))
        with open(os.path.join(work, "maps", "m.map"), "wb") as f:
            f.write(b"entity {}\n" * 40)
        with open(os.path.join(work, "readme.txt"), "wb") as f:
            f.write(b"hello\n")
        subprocess.run(["zip", "-q", "-r", "extra_fields.pk4", "maps", "readme.txt"], cwd=work, check=True)
        with open(os.path.join(work, "streamed.pk4"), "wb") as out:
            subprocess.run(["zip", "-q", "-", "-"], cwd=work, check=True, input=b"streamed " * 30, stdout=out)
        for name in ("extra_fields.pk4", "streamed.pk4"):
            with open(os.path.join(work, name), "rb") as f:
                seeds["infozip_" + name] = f.read()
    return seeds


def reference_archives():
    """The reference archives of the zip tests: one of each real-world kind."""
    directory = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "zip")
    seeds = {}
    for name in sorted(os.listdir(directory)):
        if name.endswith((".zip", ".jar")):
            with open(os.path.join(directory, name), "rb") as f:
                seeds["reference_" + name] = f.read()
    return seeds


def checksummed_zip(payload):
    text = b"frMH:" + hashlib.blake2s(payload).hexdigest().encode()
    return zip_bytes([("hash.txt", text, zipfile.ZIP_STORED), ("data.ini", payload, zipfile.ZIP_DEFLATED)])


def multipart_seeds():
    seeds = {}
    captures = {
        "lighttpd_merged.bin": ("0-9,50-59,5000-5009", "fkj49sn38dcn3"),
        "nginx_reordered.bin": ("5000-5009,0-9", "00000000000000000001"),
    }
    for name, (ranges, boundary) in captures.items():
        with open(os.path.join(CAPTURES, name), "rb") as capture:
            body = capture.read()
        headers = ("HTTP/1.1 206 Partial Content\r\n"
                   f"Content-Type: multipart/byteranges; boundary={boundary}\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n")
        seeds[name] = (ranges + "\n" + headers).encode() + body
    single = ("100-199\nHTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/6000\r\n"
              "Content-Length: 100\r\n\r\n").encode() + file_bytes(range(100, 200))
    seeds["single.bin"] = single
    whole = ("0-\nHTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-127/128\r\n\r\n").encode() + \
        file_bytes(range(128))
    seeds["open_range.bin"] = whole
    seeds["ignored_range.bin"] = b"0-9,20-29\nHTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + file_bytes(range(64))
    return seeds


def ico_bytes(entries):
    """An ICO file of (width, height, data) entries, the directory first."""
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for width, height, data in entries:
        out += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, _, data in entries)


def ico_bitmap(width, height, bits, palette, rows, mask=True):
    """A bitmap entry: its header, the palette, `rows` (bottom up, padded) and a clear mask."""
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, bits, 0, 0, 0, 0, len(palette), 0)
    mask_rows = b"\0" * ((width + 31) // 32 * 4) * height if mask else b""
    return header + b"".join(struct.pack("<I", c) for c in palette) + rows + mask_rows


def ico_seeds():
    rgba = ico_bitmap(2, 2, 32, [], b"\x10\x20\x30\xff" * 4)
    paletted = ico_bitmap(8, 2, 4, [0, 0xFFFFFF], b"\x01\x10\x01\x10" * 2)
    rgb = ico_bitmap(2, 2, 24, [], (b"\x01\x02\x03" * 2 + b"\0\0") * 2)
    png = (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0) +
           b"\0\0\0\0")
    return {"bitmaps.ico": ico_bytes([(2, 2, rgba), (8, 2, paletted), (2, 2, rgb)]),
            "png.ico": ico_bytes([(1, 1, png)])}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    out, root = sys.argv[1], sys.argv[2]
    textures = bytes(range(256)) * 8
    analysis = {
        "deflated.pk4": zip_bytes([("textures/a.dds", textures, zipfile.ZIP_DEFLATED),
                                   ("scripts/b.script", b"void main() {}\n", zipfile.ZIP_DEFLATED)]),
        "stored_with_dir.pk4": zip_bytes([("maps/", b"", zipfile.ZIP_STORED),
                                          ("maps/m.map", b"map data\n" * 20, zipfile.ZIP_STORED)]),
        "unordered.pk4": zip_bytes([("z.txt", b"last", zipfile.ZIP_DEFLATED),
                                    ("a.txt", b"first", zipfile.ZIP_STORED)]),
        "empty.pk4": zip_bytes([]),
    }
    analysis.update(info_zip_seeds())
    analysis.update(reference_archives())
    corpora = {
        "FuzzIni": {"manifest.ini": manifest_ini().encode(), "config.ini": installer_config(root).encode(),
                    "odd.ini": b"# comment\n\t[ spaced ]  \r\nkey = value with = sign\r\n=\n[]\nk=v\n[last]"},
        "FuzzManifestIni": {"manifest.ini": manifest_ini().encode()},
        "FuzzInstallerConfig": {"config.ini": installer_config(root).encode()},
        "FuzzIcoImages": ico_seeds(),
        "FuzzMultipart": multipart_seeds(),
        "FuzzAssembleParts": {"a.bin": bytes(range(64)), "b.bin": bytes(range(255, 0, -3)) * 2},
        "FuzzZipAnalysis": analysis,
        "FuzzZipNormalize": analysis,
        "FuzzChecksummedZip": {"manifest.iniz": checksummed_zip(manifest_ini().encode()),
                               "wrong_hash.iniz": checksummed_zip(b"x")[:-30] + checksummed_zip(b"y")[-30:]},
        "FuzzSignature": {"key.pub": hashlib.sha256(b"key").hexdigest().encode() + b"\n",
                          "upper.pub": hashlib.sha256(b"key").hexdigest().upper().encode(),
                          "file.sig": hashlib.sha512(b"sig").hexdigest().encode() + b"\n",
                          "crlf.sig": hashlib.sha512(b"sig").hexdigest().encode() + b"\r\n"},
    }
    for target, seeds in corpora.items():
        directory = os.path.join(out, target)
        os.makedirs(directory, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(directory, name), "wb") as seed:
                seed.write(data)


if __name__ == "__main__":
    main()
