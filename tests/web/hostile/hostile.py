"""Hostile input against the real server binary, over the loopback only, bounded in count and
time: malformed HTTP requests, malformed WebSocket traffic after a valid handshake, malformed
JSON bodies. Every case runs on a connection of its own: the bytes are sent (some slowly, some cut
short), our side is shut, and whatever comes back is read until the server closes.

After every batch the process must still run, GET /info must answer, and no answer of any case
may have been a 5xx. The cases come from a seeded generator, so a seed replays the same run.

    hostile.py SERVER_BINARY [--seed N] [--http N] [--ws N] [--json N] [--liveness-wait S]

Prints one line per kind with the number of cases and the statuses seen; exits 1 on a failure.
"""
import argparse
import json
import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

STATUS = re.compile(rb"(?:^|\r\n)HTTP/1\.[01] (\d{3}) ")
BATCH = 100


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Target:
    """The server under test: its own folder (cwd, cache, an empty tool folder, a few images)."""

    def __init__(self, binary):
        self.work = tempfile.TemporaryDirectory(prefix="vorlin-hostile-")
        root = self.work.name
        for sub in ("tools", "cache", "images", "out"):
            os.makedirs(os.path.join(root, sub))
        self.images = os.path.join(root, "images")
        with open(os.path.join(self.images, "a.gif"), "wb") as f:
            f.write(b"GIF89a\x01\x00\x01\x00\x00\x00\x00;")
        self.port = free_port()
        self.stderr = open(os.path.join(root, "stderr.txt"), "wb")
        self.proc = subprocess.Popen(
            [binary, "-port", str(self.port), "-binDir", os.path.join(root, "tools"),
             "-cacheDir", os.path.join(root, "cache")],
            cwd=root, stdout=subprocess.DEVNULL, stderr=self.stderr)
        deadline = time.time() + 60
        while time.time() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the server did not start")

    def alive(self):
        return self.proc.poll() is None

    def info_time(self, wait):
        """Seconds GET /info took to answer 200, or None when it did not within `wait`."""
        start = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", self.port), wait) as s:
                s.settimeout(wait)
                s.sendall(b"GET /info HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                          % self.port)
                data = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            return None
        if not data.startswith(b"HTTP/1.1 200 "):
            return None
        return time.perf_counter() - start

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.stderr.close()
        with open(os.path.join(self.work.name, "stderr.txt"), "rb") as f:
            tail = f.read()[-4000:]
        self.work.cleanup()
        return tail


# --- sending one case ---------------------------------------------------------------------------

class Case:
    """Bytes to send, in pieces with a pause between them, optionally abandoned before the end."""

    def __init__(self, kind, pieces, pause=0.0, abandon=False):
        self.kind = kind
        self.pieces = pieces if isinstance(pieces, list) else [pieces]
        self.pause = pause
        self.abandon = abandon  # close without shutting the sending side first


def run_case(port, case, prefix=b"", read_wait=10.0):
    """Sends the case (after `prefix`, e.g. a handshake) and returns all the server answered."""
    answer = b""
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        s.settimeout(read_wait)
        try:
            if prefix:
                s.sendall(prefix)
            for i, piece in enumerate(case.pieces):
                if i and case.pause:
                    time.sleep(case.pause)
                s.sendall(piece)
            if case.abandon:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return answer
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server may close before it has everything: read what it said
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except OSError:
            pass
    return answer


# --- HTTP cases ---------------------------------------------------------------------------------

def request(port, method="GET", target="/info", headers=(), body=b""):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (method, target, port)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    return head.encode("latin-1") + b"\r\n" + body


def http_cases(rng, port, count):
    r = lambda n: bytes(rng.getrandbits(8) for _ in range(n))
    methods = ["GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT", "PRI",
               "get", "G\x00T", "GET\t", "", "X" * 5000]
    targets = ["/info", "/images", "/include", "/image/1/original", "/ws", "*", "/%", "/%zz",
               "/info?%00", "http://127.0.0.1/info", "//info", "/" + "a" * 100000, "/\x7f",
               "/info#frag", "/../../etc/passwd", "/image/%2e%2e/original", ""]
    versions = ["HTTP/1.1", "HTTP/1.0", "HTTP/2.0", "HTTP/9.9", "HTTP/1.1 ", "http/1.1", "HTTP/",
                "HTTP/1.10", ""]

    def bad_line():
        line = "%s %s %s" % (rng.choice(methods), rng.choice(targets), rng.choice(versions))
        if rng.random() < 0.3:
            line = line.replace(" ", rng.choice(["  ", "\t", "", " \r "]), 1)
        end = rng.choice(["\r\n", "\n", "\r", "\r\r\n"])
        return (line + end + "Host: 127.0.0.1:%d%s%s" % (port, end, end)).encode("latin-1")

    def huge_headers():
        shape = rng.randrange(5)
        if shape == 0:
            return request(port, headers=[("X-Long", "a" * 70000)])
        if shape == 1:
            return request(port, target="/ws", headers=[("Origin", "a" * 70000)])
        if shape == 2:
            return request(port, headers=[("X" * 70000, "1")])
        if shape == 3:  # a block past 1 MiB in fields each under the field limit
            return request(port, headers=[("X-F%d" % i, "b" * 60000) for i in range(19)])
        return request(port, headers=[("X-%d" % i, "v") for i in range(rng.choice([1000, 20000]))])

    def bad_length():
        value = rng.choice(["-1", "abc", "18446744073709551616", "99999999999999999999",
                            " 5", "5 ", "+5", "0x10", "5, 6", "1e3", "", "67108865",
                            "4294967296"])
        headers = [("Content-Length", value)]
        if rng.random() < 0.3:
            headers.append(("Content-Length", str(rng.randrange(100))))
        return request(port, "POST", rng.choice(["/include", "/remove", "/info"]), headers,
                       b'{"ids":[]}' * rng.randrange(3))

    def chunked():
        size = rng.choice(["zz", "-1", "ffffffffffffffffff", "10000000000", "5;" + "e" * 9000,
                           "", " 5", "0x5", "5\r\n12345\r\n0\r\nX-Trailer: " + "t" * 70000,
                           "3\r\nabcdef"])
        te = rng.choice(["chunked", "chunked, chunked", "identity, chunked", " chunked",
                         "xchunked", "chunked\x0b", "gzip, chunked", "CHUNKED"])
        return (request(port, "POST", "/remove", [("Transfer-Encoding", te)])
                + (size + "\r\n" + "x" * rng.randrange(50) + "\r\n").encode("latin-1"))

    def smuggling():
        hidden = request(port, "GET", "/images")
        shapes = [
            request(port, "POST", "/remove", [("Content-Length", "4"),
                                              ("Transfer-Encoding", "chunked")],
                    b"0\r\n\r\n" + hidden),
            request(port, "POST", "/remove", [("Transfer-Encoding", "chunked"),
                                              ("Content-Length", "50")],
                    b"5c\r\n" + hidden + b"\r\n0\r\n\r\n"),
            request(port, "POST", "/remove", [("Content-Length", "5"), ("Content-Length", "50")],
                    b"null\n" + hidden),
            request(port, "POST", "/remove", [("Content-Length ", "4")], b"null" + hidden),
            request(port, "POST", "/remove", [("Transfer-Encoding", "\x0bchunked")],
                    b"0\r\n\r\n" + hidden),
            request(port, "GET", "/info", [("X-Folded", "a\r\n b")]) + hidden,
            request(port, "GET", "/info", [("Content-Length", "%d" % len(hidden))]) + hidden,
        ]
        return rng.choice(shapes)

    def pipelined():
        parts = []
        for _ in range(rng.randrange(2, 60)):
            choice = rng.randrange(6)
            if choice == 0:
                parts.append(request(port, "HEAD", "/info"))
            elif choice == 1:
                parts.append(request(port, "POST", "/remove", [("Content-Length", "10")],
                                     b'{"ids":[]}'))
            elif choice == 2:
                parts.append(request(port, "GET", "/ws"))  # no upgrade: refused
            elif choice == 3:
                parts.append(request(port, "GET", "/nowhere/"))
            else:
                parts.append(request(port, rng.choice(["GET", "HEAD"]),
                                     rng.choice(["/info", "/images", "/info/"])))
        if rng.random() < 0.3:
            parts.append(r(rng.randrange(1, 200)))
        return b"".join(parts)

    def mutated():
        base = bytearray(rng.choice([
            request(port), request(port, "POST", "/include", [("Content-Length", "12")],
                                   b'{"paths":[]}'),
            request(port, "GET", "/ws", [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                                         ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="),
                                         ("Sec-WebSocket-Version", "13")])]))
        for _ in range(rng.randrange(1, 8)):
            if not base:
                base = bytearray(b"G")
            op = rng.randrange(4)
            at = rng.randrange(len(base))
            if op == 0:
                base[at] ^= 1 << rng.randrange(8)
            elif op == 1:
                del base[at:at + rng.randrange(1, 10)]
            elif op == 2:
                base[at:at] = r(rng.randrange(1, 20))
            else:
                base = base[:at]
        return bytes(base)

    def random_bytes():
        return r(rng.randrange(1, 4096))

    makers = [random_bytes, bad_line, huge_headers, bad_length, chunked,
              smuggling, pipelined, mutated]
    for i in range(count):
        kind = i % (len(makers) + 1)
        if kind == len(makers):  # slowloris: a head a few bytes at a time, often never finished
            data = request(port)
            step = rng.randrange(1, 8)
            pieces = [data[j:j + step] for j in range(0, len(data), step)]
            abandon = rng.random() < 0.5
            if abandon:
                pieces = pieces[:rng.randrange(1, len(pieces))]
            yield Case("slowloris", pieces[:40], pause=0.002, abandon=abandon)
        else:
            data = makers[kind]()
            # A few cases arrive cut in two, to cross the parser's buffer boundaries.
            if len(data) > 2 and rng.random() < 0.2:
                cut = rng.randrange(1, len(data))
                yield Case(makers[kind].__name__, [data[:cut], data[cut:]], pause=0.001)
            else:
                yield Case(makers[kind].__name__, data)


# --- WebSocket cases ----------------------------------------------------------------------------

def handshake(port):
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    return ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
            "Origin: http://localhost\r\n\r\n" % (port, key)).encode()


def frame(opcode, payload, fin=True, masked=True, rsv=0, length=None):
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    m = 0x80 if masked else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    key = b"\x11\x22\x33\x44"
    keys = (key * (len(payload) // 4 + 1))[:len(payload)]
    masked_payload = (int.from_bytes(payload, "big") ^ int.from_bytes(keys, "big"))
    return head + key + masked_payload.to_bytes(len(payload), "big")


def ws_cases(rng, count):
    r = lambda n: bytes(rng.getrandbits(8) for _ in range(n))
    makers = [
        lambda: r(rng.randrange(1, 2048)),
        lambda: frame(1, b"x", rsv=rng.randrange(1, 8)),
        lambda: frame(rng.choice([3, 4, 5, 6, 7, 11, 12, 13, 14, 15]), r(rng.randrange(20))),
        lambda: frame(1, b"hello", masked=False),
        lambda: frame(2, b"", length=rng.choice([2**63 - 1, 2**63, 2**64 - 1, 2**32, 2**25 + 1])),
        lambda: frame(9, r(rng.choice([126, 200, 65535]))),  # control frame over 125 bytes
        lambda: frame(9, b"ping", fin=False) + frame(0, b"more"),  # fragmented control frame
        lambda: frame(0, b"orphan continuation"),
        lambda: frame(1, b"start", fin=False) + frame(1, b"again"),
        lambda: b"".join(frame(9, b"p") for _ in range(rng.choice([100, 2000]))),  # ping flood
        lambda: b"".join(frame(1, b".") for _ in range(rng.choice([100, 2000]))),  # heartbeats
        lambda: frame(1, b"\xff\xfe\xc0\xaf"),  # invalid UTF-8 text
        lambda: frame(8, r(rng.choice([1, 3, 200]))),  # close with a bad code or payload
        lambda: frame(1, r(rng.randrange(1, 300)))[:rng.randrange(1, 6)],  # cut in the head
        lambda: frame(2, r(1000))[:rng.randrange(10, 900)],  # cut in the payload
        lambda: b"".join(frame(0 if j else 1, b"f", fin=False) for j in range(5000)),
        lambda: b"".join(frame(2, r(64) * 1000) for _ in range(20)),  # a burst of big frames
    ]
    for i in range(count):
        kind = i % len(makers)
        yield Case("ws%d" % kind, makers[kind]())


# --- JSON cases ---------------------------------------------------------------------------------

def json_cases(rng, port, count, images, out):
    r = lambda n: bytes(rng.getrandbits(8) for _ in range(n))
    deep = rng.choice([b"[" * 100000, b'{"a":' * 100000])

    def value():
        shape = rng.randrange(12)
        if shape == 0:
            return deep + (b"]" * 100000 if deep[:1] == b"[" else b"1" + b"}" * 100000)
        if shape == 1:  # a 16 MB string in a field the route reads
            return b'{"paths":["' + b"a" * (16 << 20) + b'"]}'
        if shape == 2:
            return b'{"ids":["' + r(rng.randrange(1, 64)).replace(b'"', b"") + b'"]}'
        if shape == 3:
            return rng.choice([b'{"ids":["\\x41"]}', b'{"ids":["\\u12"]}', b'{"ids":["\\ud800"]}',
                               b'{"ids":["\\udc00\\ud800"]}', b'{"ids":["\\"]}', b'{"ids":["\\'])
        if shape == 4:
            return rng.choice([b'{"paths":5}', b'{"ids":[{}]}', b'{"ids":{"a":1}}', b'{"option":[]}',
                               b'{"option":{"outputDir":7}}', b'{"ids":[1e999]}', b'[]', b'"x"',
                               b'true', b'{"ids":[null,true]}', b'{"IDS":["1"],"ids":7}'])
        if shape == 5:
            return rng.choice([b"", b"{", b"}", b"nul", b"NaN", b"{'ids':[]}", b'{"ids":[]} junk',
                               b"\xef\xbb\xbf{}", b"{\"ids\":[]\x00}", b"1" * 100000])
        if shape == 6:
            return b'{"ids":[' + b",".join(b'"%d"' % j for j in range(100000)) + b"]}"
        if shape == 7:
            return json.dumps({"paths": [images, os.path.join(images, "a.gif"), "",
                                         "no-such-file"]}).encode()
        if shape == 8:
            return json.dumps({"ids": [], "option": {"outputDir": out, "format": rng.choice(
                ["", "webp_lossy", "avif", "jxl", "bmp", "x" * 10000])}}).encode()
        if shape == 9:
            return b'{"ids":["' + bytes(rng.choice([0xc0, 0xff, 0x80, 0xed])
                                        for _ in range(50)) + b'"]}'
        if shape == 10:
            return b'{"' + b"k" * 70000 + b'":1}'
        return r(rng.randrange(1, 2000))

    for i in range(count):
        body = value()
        route = ["/include", "/remove", "/restore", "/compress"][i % 4]
        headers = [("Content-Type", "application/json"), ("Content-Length", str(len(body)))]
        yield Case("json", request(port, "POST", route, headers, body))


# --- the run ------------------------------------------------------------------------------------

def run_kind(target, name, count, cases, liveness_wait, prefix=b""):
    statuses = {}
    failures = []
    done = 0
    slowest_info = 0.0
    for case in cases:
        answer = run_case(target.port, case, prefix)
        found = [int(s) for s in STATUS.findall(answer)]
        if prefix:
            found = found[:1]  # after the handshake come frames, not HTTP
            if found != [101]:
                failures.append("%s: handshake answered %r" % (case.kind, answer[:80]))
        for status in found:
            statuses[status] = statuses.get(status, 0) + 1
            if status >= 500:
                failures.append("%s case %d answered %d" % (case.kind, done, status))
        if not found:
            statuses["none"] = statuses.get("none", 0) + 1
        done += 1
        if done % BATCH == 0 or done == count:
            if not target.alive():
                failures.append("the server exited during the %s batch ending at case %d"
                                % (name, done))
                break
            took = target.info_time(liveness_wait)
            if took is None:
                failures.append("GET /info did not answer after %s case %d" % (name, done))
                break
            slowest_info = max(slowest_info, took)
    shown = ", ".join("%s: %d" % (k, statuses[k]) for k in sorted(statuses, key=str))
    print("%s: %d cases; answers by status {%s}; 5xx: %d; alive: %s; slowest GET /info after "
          "a batch %.1f ms" % (name, done, shown, sum(v for k, v in statuses.items()
                                                       if k != "none" and k >= 500),
                               "yes" if target.alive() else "NO", slowest_info * 1000))
    sys.stdout.flush()
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--http", type=int, default=2000)
    parser.add_argument("--ws", type=int, default=500)
    parser.add_argument("--json", type=int, default=200)
    parser.add_argument("--liveness-wait", type=float, default=30.0,
                        help="seconds GET /info may take after a batch")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    target = Target(args.server)
    failures = []
    started = time.perf_counter()
    try:
        out = os.path.join(target.work.name, "out")
        failures += run_kind(target, "http", args.http, http_cases(rng, target.port, args.http),
                             args.liveness_wait)
        failures += run_kind(target, "websocket", args.ws, ws_cases(rng, args.ws),
                             args.liveness_wait, prefix=handshake(target.port))
        failures += run_kind(target, "json", args.json,
                             json_cases(rng, target.port, args.json, target.images, out),
                             args.liveness_wait)
    finally:
        alive = target.alive()
        stderr_tail = target.close()
    print("hostile: seed %d, %.1f s in all, server %s" % (
        args.seed, time.perf_counter() - started, "alive to the end" if alive else "GONE"))
    if failures or not alive:
        for f in failures[:50]:
            print("FAIL: " + f)
        print("server's standard error (end):\n" + stderr_tail.decode(errors="replace"))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
