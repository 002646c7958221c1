"""Shared pieces of bench/api and bench/events: the server with a fake tool directory, a corpus
of small GIFs, plain HTTP calls and a minimal blocking WebSocket client (raw sockets, so the
figures measure the server and not a client library)."""
import base64
import http.client
import json
import os
import select
import socket
import stat
import subprocess
import tempfile
import time

GIF = b"GIF89a" + b"\x01" * 100
FAKE_GIFSICLE = """#!/bin/sh
out=""
while [ $# -gt 0 ]; do
    if [ "$1" = "-o" ]; then out="$2"; fi
    shift
done
printf 'GIF89a' > "$out"
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Server:
    """vorlin-server on a free loopback port, with fake tools (or the tool folder `tools`) and a
    cache in a temp folder; `env` is added to its environment."""

    def __init__(self, binary, images=0, tools=None, env=None):
        self.work = tempfile.TemporaryDirectory(prefix="vorlin-bench-")
        root = self.work.name
        self.root = root
        if tools is None:
            tools = os.path.join(root, "tools")
            os.makedirs(tools)
            tool = os.path.join(tools, "gifsicle")
            with open(tool, "w") as f:
                f.write(FAKE_GIFSICLE)
            os.chmod(tool, stat.S_IRWXU)
        self.images = os.path.join(root, "images")
        os.makedirs(self.images)
        for i in range(images):
            with open(os.path.join(self.images, "img%05d.gif" % i), "wb") as f:
                f.write(GIF)
        self.port = free_port()
        self.proc = subprocess.Popen(
            [binary, "-port", str(self.port), "-binDir", tools, "-cacheDir",
             os.path.join(root, "cache")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, **(env or {})))
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start")

    def post(self, path, body):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        c.request("POST", path, body=json.dumps(body))
        r = c.getresponse()
        data = r.read()
        c.close()
        if r.status != 200:
            raise RuntimeError("%s answered %d" % (path, r.status))
        return json.loads(data)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.work.cleanup()


class WsClient:
    """One event-channel connection: handshake, heartbeat, reading text frames."""

    def __init__(self, port, query=""):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((
            "GET /ws%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
            "Origin: http://localhost\r\n\r\n" % (query, port, key)).encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            b = self.sock.recv(1)
            if not b:
                raise RuntimeError("handshake refused")
            head += b
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(head.decode(errors="replace"))
        self.buf = b""
        self.send_text(".")  # heartbeat: the serving loop runs once "." comes back
        assert self.read_text() == "."

    def fileno(self):
        return self.sock.fileno()

    def send_text(self, text):
        data = text.encode()
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(bytes([0x81, 0x80 | len(data)]) + mask + masked)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf += chunk

    def has_frame(self):
        """True when one whole frame is buffered (reads what the socket has, without waiting)."""
        r, _, _ = select.select([self.sock], [], [], 0)
        if r:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf += chunk
        if len(self.buf) < 2:
            return False
        n = self.buf[1] & 0x7F
        head = 2 + (2 if n == 126 else 8 if n == 127 else 0)
        if len(self.buf) < head:
            return False
        if n >= 126:
            n = int.from_bytes(self.buf[2:head], "big")
        return len(self.buf) >= head + n

    def read_text(self):
        self._need(2)
        n = self.buf[1] & 0x7F
        head = 2
        if n >= 126:
            extra = 2 if n == 126 else 8
            self._need(2 + extra)
            n = int.from_bytes(self.buf[2:2 + extra], "big")
            head += extra
        self._need(head + n)
        payload = self.buf[head:head + n]
        self.buf = self.buf[head + n:]
        return payload.decode()

    def close(self):
        self.sock.close()


def median(values):
    s = sorted(values)
    return s[len(s) // 2] if len(s) % 2 else (s[len(s) // 2 - 1] + s[len(s) // 2]) / 2
