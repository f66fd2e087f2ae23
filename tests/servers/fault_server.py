#!/usr/bin/env python3
"""HTTP server that answers range requests the way broken servers and proxies do.

A URL is /MODE/NAME: NAME is a file below --root, MODE chooses the misbehaviour (see MODES).
A mode may end in "-N" (e.g. slow-2): it then misbehaves for the first N requests of that
path and answers correctly afterwards. It may further end in "@SCOPE" (see SCOPES), e.g.
wrongbytes@archives: only files of that kind misbehave, every other file is answered correctly,
so that one URL prefix can stand for a whole mirror whose manifests are sound and whose archives
are not. With --default-mode, a path whose first component is no mode (/ferry/x.ini) is served
whole under that mode: the server then stands in for an update server at its root. Every request is appended to --log as one line:
"PATH<TAB>RANGE" (RANGE is "-" when the request had none). With --sent, a file holds the number of
body bytes sent in all, counted before they go out.

Prints the port it listens on as the first line of standard output, then serves until killed.
Only the standard library is used.
"""

import argparse
import http.server
import os
import select
import socket
import socketserver
import struct
import sys
import threading
import time

BOUNDARY = "F3rryB0undary42"

MODES = {
    "ok": "correct 206 answers, single range or multipart",
    "slow": "correct answer, trickled far below 1000 bytes per second",
    "slowat": "as slow for every request whose first range begins at byte N (slowat-N, default 0), correct "
              "answers to the others: which request is slow does not depend on the order requests arrive in",
    "trickle": "correct answer sent at N bytes per second (trickle-N, default 2000): above the low-speed limit",
    "norange": "200 with the whole file and no Content-Range",
    "reorder": "multipart with the parts in reverse order",
    "merge": "multipart with the first two ranges merged into one part",
    "droppart": "multipart without its second part",
    "shortlast": "multipart whose last part has fewer bytes than its Content-Range says",
    "nocrlf": "multipart body that starts with its first delimiter, without CR LF",
    "quoted": "multipart with a quoted boundary parameter",
    "lower": "lower-case header names and units",
    "status500": "500 Internal Server Error",
    "status404": "404 Not Found with a body",
    "status403": "403 Forbidden",
    "status408": "408 Request Timeout",
    "status429": "429 Too Many Requests",
    "status502": "502 Bad Gateway",
    "reset": "correct headers, half the body, then a connection reset",
    "endless": "206 with the requested Content-Range and a body that never ends",
    "endless200": "200 without Content-Length, its body the file and then bytes without end",
    "huge200": "200 announcing a Content-Length of 10^9, the file then trickled at N bytes per second "
               "(huge200-N, default 2000)",
    "hugeheader": "a 200 KiB header line before the usual headers",
    "nopartrange": "multipart whose first part has no Content-Range",
    "noheaderend": "multipart whose last part's headers run into the closing delimiter",
    "latestart": "every part starts 5 bytes after the requested begin",
    "longboundary": "multipart with a 200-character boundary",
    "wrongbytes": "correct framing, but the middle and last byte of every part (or whole answer) changed",
    "truncate": "every part carries only the first half of the bytes its Content-Range names",
    "wrongheader": "correct framing, but byte 30 of every part (a local header's file name) changed",
    "stall": "headers of a correct answer, then no body byte until the client gives up",
    "cap3": "multipart with at most 3 parts, the ranges after them silently dropped (still 206)",
    "multi416": "416 with Content-Range bytes */SIZE for every multi-range request; single ranges correct",
    "multi200": "200 with the whole file for every multi-range request; single ranges correct",
    "redirect": "302 to the same file under /ok/",
    "redirectloop": "302 to the very same URL",
    "manyredirects": "302 to the same path with a new query, without end",
    "cutoff": "correct answers until the server has sent N body bytes in all (cutoff-N), then resets",
    "cutonce": "correct answers, but for the one under way when the server has sent N body bytes in all "
               "(cutonce-N): it is cut there and reset, as a line that drops once",
    "holdafter": "correct answers until the server has sent N body bytes in all (holdafter-N); every answer "
                 "begun after that sends its headers and no body byte until the client hangs up, and the "
                 "--held file tells the test; once the --release file exists, held answers go on and "
                 "nothing holds any more",
    "holdbyteafter": "the same as holdafter, but every held answer sends its first body byte before it holds: a "
                     "transfer under way that stalls, not one that never began",
    "holdat": "correct answers until the server has sent N body bytes in all (holdat-N), then every answer "
              "stops where that budget ends, in the middle of a body, and holds as holdafter does; the bodies go "
              "out one at a time (unless --parallel), so that only the answer the budget ends in is cut",
    "wrappedrange": "correct bytes, but every Content-Range begins with the negative number that a 64-bit "
                    "unsigned conversion wraps to the true begin",
}

# Modes whose "-N" is not a number of requests but their own parameter.
PARAMETER_MODES = ("cutoff", "cutonce", "holdafter", "holdbyteafter", "holdat", "slowat", "trickle", "huge200")
HOLD_MODES = ("holdafter", "holdbyteafter")
# Pieces in which a holdat body goes out, each taken from the budget and paced by --rate.
HOLDAT_PIECE = 65536

# Any other scope is the end of the file names that misbehave (stall@glr_pak000.pk4).
SCOPES = {
    "archives": (".pk4", ".zip"),
    "manifests": (".iniz",),
    "config": (".ini",),
}


def range_begin(begin, mode):
    """The begin of a Content-Range as the mode writes it."""
    return "-%d" % (2 ** 64 - begin) if mode == "wrappedrange" else "%d" % begin


def parse_mode_text(text, name):
    """(mode, limit) of "MODE[-N][@SCOPE]" for file NAME; ("ok", "") when the scope excludes NAME,
    None when MODE is unknown."""
    text, _, scope = text.partition("@")
    mode, _, limit = text.partition("-")
    if mode not in MODES:
        return None
    suffixes = SCOPES.get(scope, (scope.lower(),))
    if scope and not name.lower().endswith(suffixes):
        return "ok", ""
    return mode, limit


def corrupt(data):
    """The bytes with the middle and the last one changed: the last byte of a file's range is the
    end of its compressed data, the middle of a whole file lies inside its payload."""
    changed = bytearray(data)
    for i in {len(data) // 2, len(data) - 1} if data else ():
        changed[i] ^= 0x5A
    return bytes(changed)


def corrupt_header(data):
    """The bytes with the one at offset 30 changed: where a part starts at a local header, the
    first letter of the file's name, which the compressed data's hash does not cover."""
    if len(data) <= 30:
        return data
    return data[:30] + bytes([data[30] ^ 0x01]) + data[31:]


def halve(data):
    return data[:len(data) // 2]


def parse_ranges(header, size):
    """[(begin, end_exclusive)] of a 'bytes=' header, clipped to the file; None if absent or bad."""
    if not header or not header.startswith("bytes="):
        return None
    ranges = []
    for item in header[len("bytes="):].split(","):
        first, _, last = item.strip().partition("-")
        if first == "":
            return None  # suffix ranges are not used by the client under test
        begin = int(first)
        end = size if last == "" else min(int(last) + 1, size)
        if begin >= size or begin >= end:
            return None
        ranges.append((begin, end))
    return ranges


class CountingWriter:
    """The connection's writer, counting the body bytes through it before they are sent: once a
    client has its bytes, the --sent file has counted them."""

    def __init__(self, raw, server):
        self.raw = raw
        self.server = server

    def write(self, data):
        self.server.count_body_bytes(len(data))
        return self.raw.write(data)

    def __getattr__(self, name):
        return getattr(self.raw, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FaultServer/1"

    def log_message(self, format, *args):  # noqa: A002 - keep test output quiet
        pass

    def setup(self):
        super().setup()
        self.raw_wfile = self.wfile
        self.wfile = CountingWriter(self.wfile, self.server)

    def flush_headers(self):
        # Headers are not body bytes: they bypass the count.
        if hasattr(self, "_headers_buffer"):
            self.raw_wfile.write(b"".join(self._headers_buffer))
            self._headers_buffer = []

    def do_GET(self):
        self.extra_headers = []
        mode, limit, name = self.route()
        if mode is None:
            return self.plain(400, b"unknown mode\n")
        range_header = self.headers.get("Range")
        with self.server.lock:
            with open(self.server.log_path, "a") as log:
                log.write("%s\t%s\t%s\n" % (self.path, range_header or "-", self.headers.get("User-Agent") or "-"))
            count = self.server.counts.get(self.path, 0)
            self.server.counts[self.path] = count + 1
        if limit and count >= int(limit) and mode not in PARAMETER_MODES:
            mode = "ok"
        self.budget = int(limit) if (mode in ("cutoff", "cutonce", "holdat") or mode in HOLD_MODES) and limit else None
        self.rate = int(limit) if mode in ("trickle", "huge200") and limit else 2000

        path = os.path.join(self.server.root, name)
        if ".." in name.split("/") or not os.path.isfile(path):
            return self.plain(404, b"no such file\n")
        with open(path, "rb") as f:
            content = f.read()

        if mode == "status500":
            return self.plain(500, b"internal error\n")
        if mode == "status404":
            return self.plain(404, b"<html>not found</html>\n")
        if mode.startswith("status"):
            return self.plain(int(mode[len("status"):]), b"failed\n")
        if mode == "norange":
            return self.send_raw(200, [("Content-Type", "application/octet-stream")], content)
        if mode == "endless200":
            return self.endless_whole(content)
        if mode == "huge200":
            self.head(200, [("Content-Type", "application/octet-stream")], 10 ** 9)
            return self.paced_body(content)
        if mode == "redirect":
            return self.redirect("/ok/" + name)
        if mode == "redirectloop":
            return self.redirect(self.path)
        if mode == "manyredirects":
            hop = int(self.path.partition("?hop=")[2] or 0)
            return self.redirect(self.path.split("?", 1)[0] + "?hop=%d" % (hop + 1))

        ranges = parse_ranges(range_header, len(content))
        if mode == "slowat":
            mode = "slow" if ranges and ranges[0][0] == int(limit or 0) else "ok"
        if ranges is None:
            if mode == "wrongbytes":
                content = corrupt(content)
            return self.send_raw(200, [("Content-Type", "application/octet-stream")], content)
        if len(ranges) > 1 and mode == "multi200":
            return self.send_raw(200, [("Content-Type", "application/octet-stream")], content)
        if len(ranges) > 1 and mode == "multi416":
            return self.send_raw(416, [("Content-Range", "bytes */%d" % len(content)),
                                       ("Content-Type", "text/html")], b"<html>416</html>\n")
        if mode == "endless":
            return self.endless(ranges[0], len(content))
        if mode == "stall":
            return self.stall(ranges[0], len(content))
        if mode == "hugeheader":
            self.extra_headers = [("X-Padding", "p" * (200 * 1024))]
        if mode == "latestart":
            ranges = [(min(begin + 5, end - 1), end) for begin, end in ranges]
        if len(ranges) == 1 and mode not in ("merge", "droppart", "shortlast", "nopartrange", "noheaderend"):
            return self.single(ranges[0], content, mode)
        return self.multipart(ranges, content, mode)

    def route(self):
        """(mode, limit, name) of the request; mode None when the path names no known mode."""
        parts = self.path.split("?", 1)[0].split("/", 2)
        if len(parts) == 3:
            parsed = parse_mode_text(parts[1], parts[2])
            if parsed is not None:
                return parsed + (parts[2],)
        if self.server.default_mode is None:
            return None, "", ""
        name = self.path.split("?", 1)[0].lstrip("/")
        parsed = parse_mode_text(self.server.default_mode, name)
        return (parsed or (None, "")) + (name,)

    def header_name(self, name, mode):
        return name.lower() if mode == "lower" else name

    def single(self, rng, content, mode):
        begin, end = rng
        unit = "BYTES" if mode == "lower" else "bytes"
        headers = [(self.header_name("Content-Range", mode),
                    "%s %s-%d/%d" % (unit, range_begin(begin, mode), end - 1, len(content))),
                   (self.header_name("Content-Type", mode), "application/octet-stream")]
        body = content[begin:end]
        if mode == "wrongbytes":
            body = corrupt(body)
        if mode == "wrongheader":
            body = corrupt_header(body)
        if mode == "truncate":
            body = halve(body)
        if mode == "slow":
            return self.trickle(206, headers, body)
        if mode == "trickle":
            return self.paced(206, headers, body)
        if mode == "reset":
            return self.reset(206, headers, body)
        return self.send_raw(206, headers, body, mode)

    def multipart(self, ranges, content, mode):
        size = len(content)
        boundary = BOUNDARY
        if mode == "longboundary":
            boundary = "L" * 200
        pieces = list(ranges)
        if mode == "merge" and len(pieces) >= 2:
            pieces[0:2] = [(pieces[0][0], pieces[1][1])]
        if mode == "reorder":
            pieces.reverse()
        if mode == "droppart" and len(pieces) >= 2:
            del pieces[1]
        if mode == "cap3":
            del pieces[3:]
        body = bytearray()
        ct = self.header_name("Content-Type", mode)
        cr = self.header_name("Content-Range", mode)
        unit = "BYTES" if mode == "lower" else "bytes"
        for index, (begin, end) in enumerate(pieces):
            data = content[begin:end]
            if mode == "shortlast" and index == len(pieces) - 1:
                data = data[:max(0, len(data) - 7)]
            if mode == "truncate":
                data = halve(data)
            if mode == "wrongbytes":
                data = corrupt(data)
            if mode == "wrongheader":
                data = corrupt_header(data)
            if not (index == 0 and mode == "nocrlf"):
                body += b"\r\n"
            body += ("--%s\r\n%s: application/octet-stream\r\n" % (boundary, ct)).encode()
            if not (mode == "nopartrange" and index == 0):
                body += ("%s: %s %s-%d/%d\r\n" % (cr, unit, range_begin(begin, mode), end - 1, size)).encode()
            if mode == "noheaderend" and index == len(pieces) - 1:
                continue  # no empty line: the headers run into the closing delimiter
            body += b"\r\n" + data
        body += ("\r\n--%s--\r\n" % boundary).encode()
        param = '"%s"' % boundary if mode == "quoted" else boundary
        headers = [(self.header_name("Content-Type", mode), "multipart/byteranges; boundary=%s" % param)]
        if mode == "slow":
            return self.trickle(206, headers, bytes(body))
        if mode == "trickle":
            return self.paced(206, headers, bytes(body))
        if mode == "reset":
            return self.reset(206, headers, bytes(body))
        return self.send_raw(206, headers, bytes(body), mode)

    def head(self, status, headers, length, mode=""):
        self.send_response_only(status)
        for name, value in self.extra_headers + headers:
            self.send_header(name, value)
        if length is not None:
            self.send_header(self.header_name("Content-Length", mode), str(length))
        self.end_headers()

    def send_raw(self, status, headers, body, mode=""):
        if mode == "holdat":
            return self.hold_at_budget(status, headers, body)
        if mode in ("cutoff", "cutonce") or mode in HOLD_MODES:
            return self.cut_off(status, headers, body, hold=mode in HOLD_MODES, first_byte=mode == "holdbyteafter",
                                once=mode == "cutonce")
        self.head(status, headers, len(body), mode)
        self.wfile.write(body)
        self.wfile.flush()

    def redirect(self, location):
        self.send_raw(302, [("Location", location), ("Content-Type", "text/html")], b"<html>moved</html>\n")
    def cut_off(self, status, headers, body, hold=False, first_byte=False, once=False):
        """Sends what is left of the server's byte budget; a body that does not fit is cut there
        and the connection reset, as a line that breaks down does. With `hold`, an answer begun
        within the budget is sent whole and one begun after it gets no body byte (its first one
        only, with `first_byte`): every file the client received before the hold is then complete."""
        with self.server.lock:
            allowed = max(0, min(len(body), self.budget - self.server.sent))
            if once:
                allowed = len(body) if self.server.cut_done or allowed == len(body) else allowed
                self.server.cut_done = self.server.cut_done or allowed < len(body)
            if hold:
                allowed = len(body) if allowed > 0 or self.released() else 0
                if first_byte and allowed == 0:
                    allowed = min(1, len(body))
            self.server.sent += allowed
        if allowed == len(body):
            self.head(status, headers, len(body))
            self.wfile.write(body)
            self.wfile.flush()
            return
        self.head(status, headers, len(body))
        self.wfile.write(body[:allowed])
        self.wfile.flush()
        if hold:
            # Every answer before this one went out whole: the client has all it will get.
            with self.server.lock:
                if self.server.held_path:
                    open(self.server.held_path, "a").close()
            if self.wait_for_hangup(until=self.released):
                try:
                    self.wfile.write(body[allowed:])
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True
            return
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True

    def hold_at_budget(self, status, headers, body):
        """Sends the body piece by piece (one body at a time unless --parallel, each at --rate bytes per
        second) until the shared budget runs out, exactly there; then holds until the client hangs
        up, or the --release file exists and the rest goes out."""
        self.head(status, headers, len(body))
        self.wfile.flush()
        with NO_LOCK if self.server.parallel else self.server.body_lock:
            at = 0
            started = time.monotonic()
            try:
                while at < len(body):
                    piece = min(HOLDAT_PIECE, len(body) - at)
                    with self.server.lock:
                        allowed = piece if self.released() else max(0, min(piece, self.budget - self.server.sent))
                        self.server.sent += allowed
                    self.wfile.write(body[at:at + allowed])
                    self.wfile.flush()
                    at += allowed
                    if allowed < piece:
                        with self.server.lock:
                            if self.server.held_path:
                                open(self.server.held_path, "a").close()
                        if not self.wait_for_hangup(until=self.released):
                            return
                    if self.server.rate:
                        delay = started + at / self.server.rate - time.monotonic()
                        if delay > 0:
                            time.sleep(delay)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

    def plain(self, status, body):
        self.send_raw(status, [("Content-Type", "text/plain")], body)

    def trickle(self, status, headers, body):
        self.head(status, headers, len(body))
        self.wfile.flush()
        try:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(0.02)  # about 50 bytes per second
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def paced(self, status, headers, body):
        """Sends the body at self.rate bytes per second, a tenth of a second's worth at a time."""
        self.head(status, headers, len(body))
        self.paced_body(body)

    def paced_body(self, body):
        self.wfile.flush()
        step = max(1, self.rate // 10)
        try:
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(0.1)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def reset(self, status, headers, body):
        self.head(status, headers, len(body))
        self.wfile.write(body[:len(body) // 2])
        self.wfile.flush()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True

    def endless(self, rng, size):
        begin, end = rng
        self.send_response_only(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (begin, end - 1, size))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"\xee" * 65536
        try:
            for _ in range(1 << 16):  # 4 GiB at most, and the client gives up long before
                self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True


    def endless_whole(self, content):
        self.send_response_only(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"\xee" * 65536
        try:
            self.wfile.write(content)
            for _ in range(1 << 16):  # 4 GiB at most, and the client gives up long before
                self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def stall(self, rng, size):
        """Promises the range, then sends nothing; returns once the client hangs up (2 min at most)."""
        begin, end = rng
        self.head(206, [("Content-Range", "bytes %d-%d/%d" % (begin, end - 1, size)),
                        ("Content-Type", "application/octet-stream")], end - begin)
        self.wfile.flush()
        self.wait_for_hangup()

    def released(self):
        return bool(self.server.release_path) and os.path.exists(self.server.release_path)

    def wait_for_hangup(self, until=None):
        """Returns once the client closes the connection (2 min at most), False; or True as soon as
        `until()` holds while the client still waits."""
        deadline = time.monotonic() + 120
        try:
            while time.monotonic() < deadline:
                if until is not None and until():
                    return True
                readable, _, _ = select.select([self.connection], [], [], 0.05 if until else 1)
                if readable and not self.connection.recv(4096):
                    break
        except OSError:
            pass
        self.close_connection = True
        return False


class NoLock:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


NO_LOCK = NoLock()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    sent_path = None
    body_bytes = 0

    def count_body_bytes(self, count):
        if not self.sent_path or count == 0:
            return
        with self.lock:
            self.body_bytes += count
            temporary = self.sent_path + ".new"
            with open(temporary, "w") as f:
                f.write("%d\n" % self.body_bytes)
            os.replace(temporary, self.sent_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--default-mode", help="MODE[-N][@SCOPE] for paths that name no mode")
    parser.add_argument("--held", help="file created once a holdafter answer holds")
    parser.add_argument("--release", help="file whose existence ends every hold of holdafter answers")
    parser.add_argument("--rate", type=int, default=0, help="bytes per second of each holdat answer (0: unpaced)")
    parser.add_argument("--parallel", action="store_true", help="holdat bodies go out side by side")
    parser.add_argument("--sent", help="file that holds the number of body bytes sent so far")
    args = parser.parse_args()
    if args.default_mode is not None and parse_mode_text(args.default_mode, "") is None:
        parser.error("unknown default mode " + args.default_mode)
    server = Server(("127.0.0.1", args.port), Handler)
    server.root = args.root
    server.log_path = args.log
    server.lock = threading.Lock()
    server.counts = {}
    server.sent = 0
    server.cut_done = False
    server.default_mode = args.default_mode
    server.held_path = args.held
    server.release_path = args.release
    server.rate = args.rate
    server.parallel = args.parallel
    server.body_lock = threading.Lock()
    server.sent_path = args.sent
    open(args.log, "w").close()
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
