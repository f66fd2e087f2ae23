#!/usr/bin/env python3
"""`ferry update` killed with SIGKILL once half of the bytes of a full run were sent by a server
that sends each answer at RATE bytes per second, then run again: prints how much the rerun
fetched against a full run (body bytes asked of the server, counted on its side from the ranges
it served). Two shapes: a fresh install (an empty directory) and an update from the version
before, of whose bytes 80 % changed. The versions are the benchmarks' game (one big archive of
many files and a small one) or their mixed version of several archives.

The kill comes at a point the server controls: the fault server's holdat mode stops every answer
once exactly half of the bytes went out and tells so by a file; the kill follows at once, so the
files on their way (received but not yet checked or written) are lost, as in a real stop.

Usage: scripts/interrupt_halfway.py [--ferry PATH] [--rate BYTES] [--mb MB] [--corpus game|version]
       [--work DIR] [--trials N]
Exits 1 when a rerun fetched more than 55 % of a full run or did not end at the target.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
FAULT_SERVER = os.path.join(SOURCE, "tests", "servers", "fault_server.py")
MAKE_CORPUS = os.path.join(SOURCE, "benchmarks", "make_corpus.py")


class FaultServer:
    def __init__(self, root, work, rate):
        self.dir = tempfile.mkdtemp(dir=work, prefix="server.")
        self.log = os.path.join(self.dir, "requests.log")
        self.held = os.path.join(self.dir, "held")
        self.process = subprocess.Popen(
            [sys.executable, FAULT_SERVER, "--root", root, "--log", self.log, "--held", self.held,
             "--release", os.path.join(self.dir, "release"), "--rate", str(rate), "--parallel"],
            stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def url(self, mode, name):
        return "http://127.0.0.1:%d/%s/%s" % (self.port, mode, name)

    def bytes_asked(self):
        """Bytes of the archive ranges asked so far, one per line of the request log."""
        total = 0
        with open(self.log) as log:
            for line in log:
                path, rng = line.split("\t")[:2]
                if not path.endswith((".pk4", ".zip")) or not rng.startswith("bytes="):
                    continue
                for item in rng[len("bytes="):].split(","):
                    first, _, last = item.partition("-")
                    total += int(last) + 1 - int(first)
        return total

    def stop(self):
        self.process.kill()
        self.process.wait()


def ferry_update(ferry, root, target, provided):
    return [ferry, "update", root, "--target", target, "--provided", target + "@" + provided]


def run(command, log):
    with open(log, "a") as out:
        return subprocess.call(command, stdout=out, stderr=subprocess.STDOUT)


def same_archives(expected, actual):
    return subprocess.call([sys.executable, MAKE_CORPUS, "same", expected, actual] + archives(expected),
                           stdout=subprocess.DEVNULL) == 0


def archives(root):
    found = []
    for folder, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, n), root) for n in names if n.endswith((".pk4", ".zip"))]
    return sorted(found)


def prepare(shape, work):
    root = os.path.join(work, "install")
    shutil.rmtree(root, ignore_errors=True)
    if shape == "fresh":
        os.makedirs(root)
    else:
        shutil.copytree(os.path.join(work, "served", "v1"), root, copy_function=os.link)
    return root


def trial(args, shape, target, full):
    """(fraction the rerun fetched, rerun ended at the target)."""
    log = os.path.join(args.work, "ferry.log")
    root = prepare(shape, args.work)
    # A server of its own: the budget counts from its start.
    server = FaultServer(os.path.join(args.work, "served"), args.work, args.rate)
    try:
        return trial_on(args, shape, target, full, server, root, log)
    finally:
        server.stop()


def trial_on(args, shape, target, full, server, root, log):
    before = server.bytes_asked()
    holding = server.url("holdat-%d@archives" % (full // 2), "v2")
    with open(log, "a") as out:
        process = subprocess.Popen(ferry_update(args.ferry, root, target, holding), stdout=out,
                                   stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 600
    while not os.path.exists(server.held) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)
    process.send_signal(signal.SIGKILL)
    process.wait()
    sent = server.bytes_asked() - before
    before = server.bytes_asked()
    status = run(ferry_update(args.ferry, root, target, server.url("ok", "v2")), log)
    fetched = server.bytes_asked() - before
    done = status == 0 and same_archives(os.path.join(args.work, "served", "v2"), root)
    print("  %-6s killed after %5.1f %% asked; rerun fetched %5.1f %% of a full run%s" %
          (shape, 100.0 * sent / full, 100.0 * fetched / full, "" if done else " -- NOT AT THE TARGET"), flush=True)
    return fetched / float(full), done


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ferry", default=os.path.join(SOURCE, "build", "tools", "ferry"))
    parser.add_argument("--rate", type=int, default=8 << 20, help="bytes per second of each answer")
    parser.add_argument("--mb", type=int, default=200, help="size of a version")
    parser.add_argument("--corpus", choices=("game", "version"), default="game")
    parser.add_argument("--trials", type=int, default=1)
    parser.add_argument("--work", help="kept when given; a temporary directory otherwise")
    args = parser.parse_args()
    keep = bool(args.work)
    args.work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="glr-halfway."))
    os.makedirs(args.work, exist_ok=True)
    served = os.path.join(args.work, "served")
    ready = os.path.join(served, "ready")
    if not os.path.exists(ready) or open(ready).read() != "%s %d" % (args.corpus, args.mb):
        shutil.rmtree(served, ignore_errors=True)
        v1, v2 = os.path.join(served, "v1"), os.path.join(served, "v2")
        if args.corpus == "game":
            subprocess.check_call([sys.executable, MAKE_CORPUS, "game", v1, str(args.mb), v2], stdout=subprocess.DEVNULL)
        else:
            subprocess.check_call([sys.executable, MAKE_CORPUS, "version", v1, str(args.mb)])
            subprocess.check_call([sys.executable, MAKE_CORPUS, "update", v1, v2, "80"], stdout=subprocess.DEVNULL)
        with open(ready, "w") as out:
            out.write("%s %d" % (args.corpus, args.mb))
    target = os.path.join(args.work, "v2.ini")
    subprocess.check_call([args.ferry, "analyze", os.path.join(served, "v2"), "-o", target],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = FaultServer(served, args.work, args.rate)
    failed = False
    try:
        print("== %s, answers at %.1f MiB/s, %s versions of %d MB" %
              (args.ferry, args.rate / 1048576.0, args.corpus, args.mb))
        for shape in ("fresh", "update"):
            root = prepare(shape, args.work)
            before = server.bytes_asked()
            if run(ferry_update(args.ferry, root, target, server.url("ok", "v2")), os.path.join(args.work, "ferry.log")):
                sys.exit("a full run failed; see " + os.path.join(args.work, "ferry.log"))
            full = server.bytes_asked() - before
            print("  %-6s a full run fetches %.1f MB" % (shape, full / 1e6))
            for _ in range(args.trials):
                fraction, done = trial(args, shape, target, full)
                failed = failed or fraction > 0.55 or not done
    finally:
        server.stop()
        if not keep:
            shutil.rmtree(args.work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
