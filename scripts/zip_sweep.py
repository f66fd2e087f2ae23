#!/usr/bin/env python3
"""Sweeps `ferry normalize` over real archives nobody here made and counts the outcomes.

Archives come from this machine (below /usr, /opt and the home directory) and from a few Debian
packages fetched with `apt-get download`: jar files, the .pk3 archives of game data packages, and
the odd archives of Python's own zip test suite.
Every archive is normalized in place in a scratch copy; the outcome is one of
  faithful  exit 0, unzip -t passes, Python's zipfile reads the same files with the same contents,
            and `ferry analyze` accepts the result;
  refused   exit 1 with one ERROR line, the copy unchanged and no temporary beside it;
  other     anything else (a broken or altered archive with exit 0, a crash, a hang), which must
            never happen.
Prints the counts, the refusals grouped by reason, and every "other" case; exits 1 if there is one.
Usage: scripts/zip_sweep.py [--ferry PATH] [--work DIR] [--max N] [--no-debian]
"""
import argparse
import collections
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

SUFFIXES = (".zip", ".jar", ".whl", ".pk3", ".pk4", ".odt", ".ods", ".odp", ".epub", ".xpi", ".apk", ".egg")
LOCAL_ROOTS = ["/usr", "/opt", os.path.expanduser("~")]
DEBIAN_PACKAGES = ["libcommons-lang3-java", "junit4", "libhamcrest-java", "openarena-oacmp1", "openarena-085-data",
                   "libpython3.11-testsuite"]
MAX_SIZE = 512 << 20
TIMEOUT = 300


def find_archives(roots, skip, limit):
    found = []
    for root in roots:
        for directory, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not os.path.join(directory, d).startswith(skip)]
            for name in files:
                path = os.path.join(directory, name)
                if name.lower().endswith(SUFFIXES) and os.path.isfile(path) and not os.path.islink(path):
                    if 0 < os.path.getsize(path) <= MAX_SIZE:
                        found.append(path)
    found.sort()
    # The same archive installed twice counts once.
    unique, seen = [], set()
    for path in found:
        digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
        if digest not in seen:
            seen.add(digest)
            unique.append(path)
    return unique[:limit]


def debian_archives(work):
    debs = os.path.join(work, "debs")
    tree = os.path.join(work, "debian")
    os.makedirs(debs, exist_ok=True)
    os.makedirs(tree, exist_ok=True)
    for package in DEBIAN_PACKAGES:
        if not any(f.startswith(package + "_") for f in os.listdir(debs)):
            subprocess.run(["apt-get", "download", "-q", package], cwd=debs, check=False)
    for deb in sorted(os.listdir(debs)):
        if deb.endswith(".deb"):
            subprocess.run(["dpkg-deb", "-x", os.path.join(debs, deb), tree], check=True)
    return tree


def files_of(path):
    """(name, sha256 of contents) of every file entry, in name order, as Python's zipfile reads it."""
    with zipfile.ZipFile(path) as z:
        files = [(i.filename, hashlib.sha256(z.read(i)).hexdigest()) for i in z.infolist() if not i.is_dir()]
    return sorted(files, key=lambda f: f[0])


def reason_of(message):
    """The refusal without its archive, entry names and numbers, to group like refusals."""
    text = re.sub(r'"[^"]*"', '""', message)
    text = re.sub(r"^File \S+ ", "File X ", text)
    return re.sub(r"\b(0x)?[0-9a-f]*[0-9][0-9a-f]*\b", "N", text)


def sweep_one(ferry, source, scratch):
    work = tempfile.mkdtemp(dir=scratch)
    try:
        copy = os.path.join(work, os.path.basename(source))
        shutil.copyfile(source, copy)
        original = open(copy, "rb").read()
        try:
            run = subprocess.run([ferry, "normalize", copy], capture_output=True, text=True, timeout=TIMEOUT,
                                 errors="replace")
        except subprocess.TimeoutExpired:
            return "other", "hang"
        left = sorted(os.listdir(work))
        errors = [line for line in run.stdout.splitlines() + run.stderr.splitlines() if line.startswith("ERROR: ")]
        if run.returncode == 1:
            if open(copy, "rb").read() != original:
                return "other", "refused, but the archive was changed"
            if left != [os.path.basename(copy)]:
                return "other", "refused, but left " + ", ".join(left)
            if len(errors) != 1:
                return "other", "refused without one clear ERROR line: " + run.stderr.strip()[:200]
            return "refused", errors[0][len("ERROR: "):]
        if run.returncode != 0:
            return "other", "exit %d: %s" % (run.returncode, run.stderr.strip()[:200])
        if left != [os.path.basename(copy)]:
            return "other", "normalized, but left " + ", ".join(left)
        if subprocess.run(["unzip", "-tqq", copy], capture_output=True).returncode != 0:
            return "other", "normalized, but unzip -t fails"
        reference = os.path.join(work, "original")
        os.makedirs(reference)
        open(os.path.join(reference, "a.zip"), "wb").write(original)
        try:
            if files_of(copy) != files_of(os.path.join(reference, "a.zip")):
                return "other", "normalized, but the files differ"
        except Exception as error:  # zipfile's own errors and the decompressors'
            return "other", "normalized, but Python cannot read it: %s" % error
        analysis = subprocess.run([ferry, "analyze", work, copy], capture_output=True, text=True, errors="replace")
        if analysis.returncode != 0:
            return "other", "normalized, but the analysis refuses it: " + analysis.stderr.strip()[:200]
        return "faithful", ""
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ferry", default=os.path.join(here, "build", "tools", "ferry"))
    parser.add_argument("--work", default=os.path.join(here, "build-sweep"))
    parser.add_argument("--max", type=int, default=1000)
    parser.add_argument("--no-debian", action="store_true")
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    roots = list(LOCAL_ROOTS)
    if not args.no_debian:
        roots.append(debian_archives(work))
    archives = find_archives(roots, work + os.sep + "scratch", args.max)
    scratch = os.path.join(work, "scratch")
    os.makedirs(scratch, exist_ok=True)

    counts = collections.Counter()
    reasons = collections.Counter()
    others = []
    by_kind = collections.Counter()
    for path in archives:
        outcome, detail = sweep_one(args.ferry, path, scratch)
        counts[outcome] += 1
        by_kind[(os.path.splitext(path)[1].lower(), outcome)] += 1
        if outcome == "refused":
            reasons[reason_of(detail)] += 1
        elif outcome == "other":
            others.append((path, detail))

    print("%d archives: %d faithful, %d refused, %d other" % (len(archives), counts["faithful"], counts["refused"],
                                                              counts["other"]))
    print("\nBy suffix:")
    for suffix in sorted({k for k, _ in by_kind}):
        print("  %-6s faithful %4d  refused %4d  other %4d" % (suffix, by_kind[(suffix, "faithful")],
                                                              by_kind[(suffix, "refused")], by_kind[(suffix, "other")]))
    print("\nRefused, by reason:")
    for reason, n in reasons.most_common():
        print("  %5d  %s" % (n, reason))
    if others:
        print("\nOther outcomes:")
        for path, detail in others:
            print("  %s: %s" % (path, detail))
    return 1 if others else 0


if __name__ == "__main__":
    sys.exit(main())
