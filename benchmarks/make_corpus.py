#!/usr/bin/env python3
"""Benchmark corpora: game-like versions of zip archives and their updates.

  make_corpus.py scan DIR MB               archives of about MB megabytes for the scan figure
  make_corpus.py version DIR MB            a version of about MB megabytes
  make_corpus.py update OLD NEW PERCENT    NEW = OLD with PERCENT % of its files changed
  make_corpus.py split OLD NEW             NEW = each of OLD's archives dealt into two new ones
  make_corpus.py same EXPECTED ACTUAL REL...  fails unless each archive holds the same files
  make_corpus.py reduced OLD NEW          "REL BYTES" of the reduced copy an update leaves of REL
  make_corpus.py game DIR MB [NEXT]        a game shaped like a real release: one big archive of
                                           about MB megabytes of stored entries and a small deflated
                                           one; with NEXT, also the next version there, about 80 %
                                           of whose bytes changed (prints the share that did)
  make_corpus.py packable-game DIR MB [NEXT]  the same game, its files compressing like a real
                                           game's: 60 % of the bytes texture-like (deflate to
                                           about 0.55x), 15 % models and text (about 0.3x), 25 %
                                           audio and video that do not compress
  make_corpus.py realgame DIR MB [NEXT]    the same with a real game's sizes: 60,000 and more stored
                                           entries, median about 10 KB, mean about 50 KB, a tail of
                                           files of several MB

A version mixes what a game ships: stored incompressible media (sounds, videos), deflated
textures that barely shrink, many small deflated scripts and definitions, and large deflated
text maps. Entries are written as the system's own writer makes them (made-by 0, version 2.0, no
extra fields), so that they can be copied raw. An update replaces binary assets whole with new
data and edits a few text files in the middle, the way a game patch does; it prints one line per
changed archive, "binary|text <archive path>", and unchanged archives are hard links to OLD's.
"""
import math
import os
import random
import struct
import sys
import zipfile
import zlib

MB = 1 << 20
D, S = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
DATE = (2010, 6, 1, 12, 0, 0)
TEXT_SUFFIXES = ('.txt', '.def', '.map', '.script', '.gui')


class TextSource:
    """Text-like data that files slice at different places, so that they differ."""

    def __init__(self, rng):
        self.rng = rng
        words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz_') for _ in range(rng.randint(2, 10)))
                 for _ in range(5000)]
        self.words = words
        self.block = ' '.join(rng.choice(words) for _ in range(400000)).encode()

    def make(self, size):
        rng, out = self.rng, bytearray()
        while len(out) < size:
            start = rng.randrange(len(self.block) - 65536)
            out += self.block[start:start + rng.randint(1024, 65536)]
            out += (' %d %s\n' % (rng.randrange(10**9), rng.choice(self.words))).encode()
        return bytes(out[:size])


def noise(rng, size):
    return rng.randbytes(size)


def write_zip(path, entries):
    os.makedirs(os.path.dirname(path) or '.', exist_ok=True)
    with zipfile.ZipFile(path + '.part', 'w') as archive:
        for name, data, method in entries:
            info = zipfile.ZipInfo(name, DATE)
            info.create_system, info.create_version, info.extract_version = 0, 0, 20
            info.compress_type = method
            archive.writestr(info, data)
    os.replace(path + '.part', path)


def read_zip(path):
    with zipfile.ZipFile(path) as archive:
        return [(info.filename, archive.read(info), info.compress_type) for info in archive.infolist()]


def make_version(root, total_mb):
    rng = random.Random(20261221)
    text = TextSource(rng)
    scale = total_mb / 500.0

    def count(n):
        return max(1, int(n * scale))

    # (archive, files, size range in bytes, kind, method); about 500 MB at scale 1.
    layout = [
        ('base/sound.pk4', count(160), (256 << 10, 2 * MB), 'binary', S),
        ('base/video.pk4', count(4), (12 * MB, 20 * MB), 'binary', S),
        ('base/textures.pk4', count(900), (32 << 10, 300 << 10), 'binary', D),
        ('base/models.pk4', count(600), (8 << 10, 160 << 10), 'binary', D),
        ('base/scripts.pk4', count(2500), (1 << 10, 24 << 10), 'text', D),
        ('base/defs.pk4', count(1200), (1 << 10, 40 << 10), 'text', D),
        ('maps/maps.zip', count(8), (6 * MB, 10 * MB), 'text', D),
    ]
    for archive, files, (low, high), kind, method in layout:
        folder = os.path.splitext(os.path.basename(archive))[0]
        suffix = '.dat' if kind == 'binary' else '.txt'
        entries = []
        for i in range(files):
            size = rng.randint(low, high)
            data = noise(rng, size) if kind == 'binary' else text.make(size)
            entries.append(('%s/f%05d%s' % (folder, i, suffix), data, method))
        write_zip(os.path.join(root, archive), entries)


def make_scan_corpus(root, total_mb):
    """Many small and some large files, text-like and incompressible, stored and deflated."""
    rng = random.Random(20261221)
    text = TextSource(rng)
    scale = total_mb / 1024.0

    def count(n):
        return max(1, int(n * scale))

    for a in range(4):  # many small text-like files, deflated
        write_zip(os.path.join(root, 'base/pak%03d.pk4' % a),
                  [('scripts/%d/f%05d.txt' % (a, i), text.make(rng.randint(1024, 24 << 10)), D)
                   for i in range(count(9000))])
    write_zip(os.path.join(root, 'base/small_stored.pk4'),  # many small incompressible files, stored
              [('bin/f%05d.dat' % i, noise(rng, rng.randint(512, 16 << 10)), S) for i in range(count(6000))])
    write_zip(os.path.join(root, 'base/media_stored.pk4'),  # large incompressible files, stored
              [('media/m%02d.ogg' % i, noise(rng, 48 * MB), S) for i in range(count(8))])
    write_zip(os.path.join(root, 'base/media_deflated.pk4'),  # large incompressible files, deflated anyway
              [('media/d%02d.roq' % i, noise(rng, 40 * MB), D) for i in range(count(3))])
    write_zip(os.path.join(root, 'maps.zip'),  # large text-like files, deflated
              [('maps/map%02d.map' % i, text.make(48 * MB), D) for i in range(count(6))])


def archives_below(root):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith(('.pk4', '.zip')):
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def make_update(old, new, percent):
    rng = random.Random(20261222)
    text = TextSource(rng)
    contents = {rel: read_zip(os.path.join(old, rel)) for rel in archives_below(old)}
    files = [(rel, i) for rel, entries in contents.items() for i in range(len(entries))]
    changes = max(2, int(len(files) * percent / 100.0))
    binary = [f for f in files if not contents[f[0]][f[1]][0].endswith(TEXT_SUFFIXES)]
    texts = [f for f in files if contents[f[0]][f[1]][0].endswith(TEXT_SUFFIXES)]
    # Mostly binary assets replaced whole, plus a few text files edited in the middle.
    text_changes = max(1, changes // 20)
    chosen = [(f, 'binary') for f in rng.sample(binary, min(len(binary), changes - text_changes))]
    chosen += [(f, 'text') for f in rng.sample(texts, min(len(texts), text_changes))]
    kinds = {}
    for (rel, index), kind in chosen:
        name, data, method = contents[rel][index]
        if kind == 'binary':
            data = noise(rng, len(data))
        else:
            middle = len(data) // 2
            data = data[:middle] + text.make(rng.randint(200, 2000)) + data[middle:]
        contents[rel][index] = (name, data, method)
        kinds.setdefault(rel, set()).add(kind)
    for rel, entries in contents.items():
        target = os.path.join(new, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if rel in kinds:
            write_zip(target, entries)
            # An archive is reported by the kind of change it carries; the layout keeps them apart.
            print('%s %s' % ('binary' if 'binary' in kinds[rel] else 'text', rel))
        else:
            os.link(os.path.join(old, rel), target)


def make_split(old, new):
    """Every file moves to another archive, so an update to NEW copies all of them."""
    for rel in archives_below(old):
        stem, suffix = os.path.splitext(rel)
        entries = read_zip(os.path.join(old, rel))
        for half, part in (('_a', entries[0::2]), ('_b', entries[1::2])):
            if part:
                write_zip(os.path.join(new, stem + half + suffix), part)


def same_contents(expected, actual, rels):
    """Checks by zipfile and blake2s, independently of the system's own manifests."""
    import hashlib
    for rel in rels:
        def digests(root):
            with zipfile.ZipFile(os.path.join(root, rel)) as archive:
                return {info.filename: hashlib.blake2s(archive.read(info)).hexdigest() for info in archive.infolist()}
        if digests(expected) != digests(actual):
            sys.exit('%s differs from %s' % (os.path.join(actual, rel), os.path.join(expected, rel)))


def raw_entries(path):
    """(name, compressed bytes) of each entry, cut from the file by its local header."""
    with open(path, 'rb') as f:
        data = f.read()
    with zipfile.ZipFile(path) as archive:
        result = []
        for info in archive.infolist():
            start = info.header_offset + 30
            name_len = int.from_bytes(data[info.header_offset + 26:info.header_offset + 28], 'little')
            extra_len = int.from_bytes(data[info.header_offset + 28:info.header_offset + 30], 'little')
            start += name_len + extra_len
            result.append((info.filename, data[start:start + info.compress_size]))
        return result


def reduced_sizes(old, new):
    """An update from OLD to NEW saves the entries of OLD whose compressed bytes NEW lacks into a
    reduced zip beside each old archive: local headers, data, central directory, end record."""
    kept_data = set()
    for rel in archives_below(new):
        kept_data.update(raw for _, raw in raw_entries(os.path.join(new, rel)))
    for rel in archives_below(old):
        unique = [(name, raw) for name, raw in raw_entries(os.path.join(old, rel)) if raw not in kept_data]
        if unique:
            size = sum(30 + len(name.encode()) + len(raw) + 46 + len(name.encode()) for name, raw in unique) + 22
            print('%s %d' % (rel, size))


GAME_BIG, GAME_SMALL = 'glr_base.pk4', 'glr_extras.pk4'


class GameData:
    """Incompressible file contents, cut from one random pool at a place set by the file's id and
    headed by the id, so that files of different ids differ and any version can be made again
    without reading another."""

    def __init__(self):
        self.pool = random.Random(7).randbytes(96 * MB)

    def make(self, ident, size):
        head = ident.to_bytes(8, 'little')
        start = (ident * 2654435761) % (len(self.pool) - size)
        return (head + self.pool[start:start + max(0, size - len(head))])[:size]


def skewed_table(p):
    """A byte translation that turns uniform bytes into values of probability about p**value:
    data that only entropy coding shrinks, by an amount set by p."""
    weights = [p ** v for v in range(256)]
    total = sum(weights)
    cumulative, acc = [], 0.0
    for w in weights:
        acc += w / total
        cumulative.append(acc)
    table, j = [], 0
    for i in range(256):
        while cumulative[j] < (i + 0.5) / 256:
            j += 1
        table.append(j)
    return bytes(table)


class PackableGameData(GameData):
    """GameData whose files compress by kind, chosen by the file's id with the byte shares of a
    real game: textures (0.6) deflate to about 0.55x, models and text (0.15) to about 0.3x, audio
    and video (0.25) not at all."""

    def __init__(self):
        super().__init__()
        raw = self.pool
        self.pools = (raw.translate(skewed_table(0.83)), raw.translate(bytes(v & 3 for v in range(256))), raw)

    def make(self, ident, size):
        roll = (ident * 2246822519) % 1000
        self.pool = self.pools[0 if roll < 600 else 1 if roll < 750 else 2]
        return GameData.make(self, ident, size)


def game_entries(total_mb):
    """(name, id, size) of the big archive's files: mostly below 100 KB, some of a few hundred KB,
    a few of tens of MB; 60,000 and more at full size."""
    rng = random.Random(20261223)
    scale = total_mb / 3300.0
    count = lambda n: max(1, int(n * scale))
    sizes = [int(math.exp(rng.uniform(math.log(4), math.log(100 << 10)))) for _ in range(count(53000))]
    sizes += [rng.randint(100 << 10, 600 << 10) for _ in range(count(7000))]
    sizes += [rng.randint(6 * MB, 40 * MB) for _ in range(count(32))]
    rng.shuffle(sizes)
    folders = ('textures', 'sound', 'models', 'guis', 'scripts', 'maps', 'video', 'fonts')
    return [('%s/%02d/f%06d.dat' % (folders[i % len(folders)], i // 1000 % 60, i), i + 1, size)
            for i, size in enumerate(sizes)]


def real_game_entries(total_mb):
    """(name, id, size) of files sized as a real game's are: log-normal around a median of 10 KB
    with a mean of about 50 KB (sigma 1.8), which brings a tail of files of several MB, plus a
    few videos; as many as make up MB megabytes, and 60,000 at the least at full size."""
    rng = random.Random(20261227)
    target = total_mb * MB
    least = int(60000 * min(1.0, total_mb / 3000.0))
    sizes = [rng.randint(4 * MB, 16 * MB) for _ in range(max(1, int(12 * total_mb / 3000.0)))]
    total = sum(sizes)
    while total < target or len(sizes) < least:
        size = int(min(24 * MB, max(64, rng.lognormvariate(math.log(10 << 10), 1.8))))
        sizes.append(size)
        total += size
    rng.shuffle(sizes)
    folders = ('textures', 'sound', 'models', 'guis', 'scripts', 'maps', 'video', 'fonts')
    return [('%s/%02d/f%06d.dat' % (folders[i % len(folders)], i // 1000 % 60, i), i + 1, size)
            for i, size in enumerate(sizes)]


def write_game_zip(path, entries, data):
    """Stored or deflated entries in name order, headers as the system's own writer makes them:
    made-by 0, version 2.0, no extra fields, no data descriptors (zipfile would add Zip64 extras
    past 2 GiB)."""
    os.makedirs(os.path.dirname(path) or '.', exist_ok=True)
    dos_time = (DATE[3] << 11) | (DATE[4] << 5) | (DATE[5] // 2)
    dos_date = ((DATE[0] - 1980) << 9) | (DATE[1] << 5) | DATE[2]
    central = bytearray()
    with open(path + '.part', 'wb') as out:
        for name, ident, size, method in sorted(entries):
            contents = data(ident, size)
            stored = contents
            if method == D:
                packer = zlib.compressobj(6, zlib.DEFLATED, -15)
                stored = packer.compress(contents) + packer.flush()
            crc = zlib.crc32(contents)
            raw_name = name.encode()
            offset = out.tell()
            if offset + len(stored) + 1024 >= 1 << 32:
                sys.exit('%s would need Zip64' % path)
            fields = struct.pack('<HHHHHIII', 20, 0, method, dos_time, dos_date, crc, len(stored), len(contents))
            out.write(struct.pack('<I', 0x04034b50) + fields + struct.pack('<HH', len(raw_name), 0) + raw_name)
            out.write(stored)
            central += struct.pack('<IH', 0x02014b50, 0) + fields
            central += struct.pack('<HHHHHII', len(raw_name), 0, 0, 0, 0, 0, offset) + raw_name
        start = out.tell()
        out.write(central)
        count = len(entries)
        out.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(central), start, 0))
    os.replace(path + '.part', path)


def make_game(root, total_mb, next_root=None, packable=False, entries=game_entries):
    data = PackableGameData() if packable else GameData()
    text = TextSource(random.Random(20261224))

    def contents(ident, size):
        if ident < 0:  # a deflated text file of the small archive, the same in every version
            text.rng = random.Random(ident)
            return text.make(size)
        return data.make(ident, size)

    big = [(name, ident, size, S) for name, ident, size in entries(total_mb)]
    rng = random.Random(20261225)
    small = [('strings/%04d.txt' % i, -(i + 1), rng.randint(1 << 10, 60 << 10), D)
             for i in range(max(1, int(3000 * min(1.0, total_mb / 3300.0))))]
    write_game_zip(os.path.join(root, GAME_BIG), big, contents)
    write_game_zip(os.path.join(root, GAME_SMALL), small, contents)
    if not next_root:
        return
    # The next version: per file, kept 14 %, renamed 6 %, replaced by new data 70 %, removed 10 %;
    # new files add about a tenth. So about 80 % of its bytes are new.
    rng = random.Random(20261226)
    next_id = [10 ** 9]
    changed = total = 0

    def evolve(entries, new_size):
        nonlocal changed, total
        result = []
        for name, ident, size, method in entries:
            roll = rng.random()
            if roll < 0.14:
                result.append((name, ident, size, method))
            elif roll < 0.20:
                result.append(('moved/' + name, ident, size, method))
            elif roll < 0.90:
                next_id[0] += 1
                result.append((name, next_id[0] * (1 if ident > 0 else -1), new_size(size), method))
                changed += result[-1][2]
            total += size if roll < 0.90 else 0
        for i in range(len(entries) // 10):
            name, ident, size, method = rng.choice(entries)
            next_id[0] += 1
            result.append(('added/%06d/%s' % (i, name), next_id[0] * (1 if ident > 0 else -1), size, method))
            changed += size
            total += size
        return result

    write_game_zip(os.path.join(next_root, GAME_BIG), evolve(big, lambda s: s), contents)
    write_game_zip(os.path.join(next_root, GAME_SMALL), evolve(small, lambda s: s), contents)
    print('%.3f' % (changed / float(max(1, total))))


def main(argv):
    if len(argv) == 4 and argv[1] == 'scan':
        make_scan_corpus(argv[2], int(argv[3]))
    elif len(argv) == 4 and argv[1] == 'version':
        make_version(argv[2], int(argv[3]))
    elif len(argv) == 5 and argv[1] == 'update':
        make_update(argv[2], argv[3], float(argv[4]))
    elif len(argv) == 4 and argv[1] == 'split':
        make_split(argv[2], argv[3])
    elif len(argv) in (4, 5) and argv[1] == 'game':
        make_game(argv[2], int(argv[3]), argv[4] if len(argv) == 5 else None)
    elif len(argv) in (4, 5) and argv[1] == 'packable-game':
        make_game(argv[2], int(argv[3]), argv[4] if len(argv) == 5 else None, packable=True)
    elif len(argv) in (4, 5) and argv[1] == 'realgame':
        make_game(argv[2], int(argv[3]), argv[4] if len(argv) == 5 else None, entries=real_game_entries)
    elif len(argv) == 4 and argv[1] == 'reduced':
        reduced_sizes(argv[2], argv[3])
    elif len(argv) >= 4 and argv[1] == 'same':
        same_contents(argv[2], argv[3], argv[4:])
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
