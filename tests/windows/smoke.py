#!/usr/bin/python3
"""Black-box smoke test of the Windows server under Wine, driven from Linux over HTTP and the
event channel, with the Windows tool folder and Windows paths (Z:\\ is the Linux root); a
watched folder too.

    tests/windows/smoke.py BUILD_DIR [--arch x86_64|i686]

BUILD_DIR holds bin/vorlin-server.exe and tools/*.exe (scripts/windows/build). Exits 0 when every
check passed, 1 otherwise, printing each check. Uses Debian's python3-websockets."""
import argparse
import asyncio
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

import websockets

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE = os.path.join(ROOT, "scripts", "windows", "wine")
ORIGIN = "http://localhost"
failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def win(path):
    """The Windows spelling of a Linux path under Wine."""
    return "Z:" + path.replace("/", "\\")


# Test pictures: big, plainly stored files that every optimiser makes smaller.

def png_bytes(width, height):
    rows = b"".join(b"\0" + bytes((x * 3 + y) % 256 for x in range(width) for _ in range(3))
                    for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 0))
            + chunk(b"IEND", b""))


def gif_bytes(width, height):
    """A 256-colour GIF whose LZW data stores every pixel as its own 9-bit code."""
    palette = bytes(c for i in range(256) for c in (i, 255 - i, (i * 7) % 256))
    pixels = [(x // 4 + y // 4) % 64 for y in range(height) for x in range(width)]
    codes = []
    for i, p in enumerate(pixels):
        if i % 250 == 0:
            codes.append(256)  # clear: the table never needs wider codes
        codes.append(p)
    codes.append(257)
    bits, nbits, data = 0, 0, bytearray()
    for code in codes:
        bits |= code << nbits
        nbits += 9
        while nbits >= 8:
            data.append(bits & 0xff)
            bits >>= 8
            nbits -= 8
    if nbits:
        data.append(bits)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                      for i in range(0, len(data), 255))
    return (b"GIF89a" + struct.pack("<HHBBB", width, height, 0xf7, 0, 0) + palette +
            b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x08" + blocks +
            b"\x00\x3b")


def jpeg_bytes(arch, tools, work, width, height):
    """A high-quality JPEG made by the Windows cjpeg-mod from a generated picture."""
    ppm = os.path.join(work, "source.ppm")
    with open(ppm, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (width, height))
        f.write(bytes((x * 5 + y * 3) % 256 for y in range(height) for x in range(width)
                      for _ in range(3)))
    out = subprocess.run([WINE, "--arch", arch, os.path.join(tools, "cjpeg-mod.exe"),
                          "-quality", "100", win(ppm)], capture_output=True, check=True)
    os.remove(ppm)
    return out.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def json(self, method, path, body=None):
        status, data = self.request(method, path, body)
        return status, (json.loads(data) if data else None)


async def events_until(ws, want_done, timeout=120):
    """Events until `want_done` images have succeeded or failed."""
    events, done = [], 0
    deadline = time.monotonic() + timeout
    while done < want_done:
        message = await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.monotonic()))
        event = json.loads(message)
        events.append(event)
        if event["kind"] in ("COMPRESS_SUCCESS", "COMPRESS_FAILED"):
            done += 1
    return events


async def run(server, client, pics, out, cache):
    status, body = client.request("GET", "/info")
    check(status == 200 and body == b'{"ack":true}', "GET /info answers {\"ack\":true}")

    status, listed = client.json("POST", "/include", {"paths": [win(pics)]})
    files = {f["path"]: f for f in (listed or {}).get("files", [])}
    want = {win(pics) + "\\" + name for name in ("a.png", "b.jpg", "sub\\c.gif")}
    check(status == 200 and set(files) == want,
          "include of a Windows folder lists its images under backslash paths: %s" % sorted(files))
    if set(files) != want:
        return
    ids = {name: files[win(pics) + "\\" + name]["id"] for name in ("a.png", "b.jpg", "sub\\c.gif")}
    originals = {name: open(os.path.join(pics, name.replace("\\", "/")), "rb").read()
                 for name in ids}

    async with websockets.connect("ws://127.0.0.1:%d/ws" % client_port(client),
                                  origin=ORIGIN) as ws:
        # In place: the PNG and the JPEG, with backups.
        status, _ = client.json("POST", "/compress", {"ids": [ids["a.png"], ids["b.jpg"]]})
        check(status == 200, "compress in place is acknowledged")
        events = await events_until(ws, 2)
        kinds = sorted((e["kind"], e["payload"]["id"]) for e in events)
        check(kinds == sorted([("COMPRESS_START", ids["a.png"]), ("COMPRESS_START", ids["b.jpg"]),
                               ("COMPRESS_SUCCESS", ids["a.png"]),
                               ("COMPRESS_SUCCESS", ids["b.jpg"])]),
              "events over /ws: a start and a success for each image: %s" % events)
        for name in ("a.png", "b.jpg"):
            now = open(os.path.join(pics, name), "rb").read()
            check(len(now) < len(originals[name]) and now[:2] == originals[name][:2],
                  "%s is smaller in place (%d -> %d bytes), same format" %
                  (name, len(originals[name]), len(now)))
        backups = os.listdir(os.path.join(cache, "backup"))
        check(len([b for b in backups if not b.startswith(".")]) == 2,
              "two backups in the cache: %s" % backups)

        # Into an output folder, given in Windows spelling.
        status, _ = client.json("POST", "/compress",
                                {"ids": [ids["sub\\c.gif"]], "option": {"outputDir": win(out)}})
        events = await events_until(ws, 1)
        check(events[-1]["kind"] == "COMPRESS_SUCCESS", "GIF into an output folder: %s" % events)
        result = os.path.join(out, "c.gif")
        check(os.path.exists(result) and
              len(open(result, "rb").read()) < len(originals["sub\\c.gif"]),
              "the output folder holds a smaller c.gif")
        check(open(os.path.join(pics, "sub", "c.gif"), "rb").read() == originals["sub\\c.gif"],
              "the GIF itself is unchanged")

        # The heartbeat.
        await ws.send(".")
        check(await asyncio.wait_for(ws.recv(), 30) == ".", "the heartbeat \".\" is answered")

    status, body = client.request("GET", "/image/%s/compressed" % ids["b.jpg"])
    check(status == 200 and body == open(os.path.join(pics, "b.jpg"), "rb").read(),
          "GET compressed serves the file at the image's path")
    status, body = client.request("GET", "/image/%s/original" % ids["b.jpg"])
    check(status == 200 and body == originals["b.jpg"], "GET original serves the backup")

    status, body = client.request("GET", "/image/%s/thumbnail" % ids["a.png"])
    ok = status == 200 and body[:8] == b"\x89PNG\r\n\x1a\n"
    if ok:
        width, height = struct.unpack(">II", body[16:24])
        ok = (width, height) == (400, 300)  # 640 x 480, fitted
    check(ok, "a thumbnail is a PNG fitting 400 x 400 (%s)" % (body[:24] if not ok else "400x300"))

    status, body = client.json("POST", "/restore", {"ids": [ids["a.png"], ids["b.jpg"]]})
    check(status == 200 and body == {"success": True}, "restore answers success: %s" % body)
    for name in ("a.png", "b.jpg"):
        check(open(os.path.join(pics, name), "rb").read() == originals[name],
              "%s holds its original bytes again" % name)
    status, listed = client.json("GET", "/images")
    sizes = {f["id"]: f.get("compressedSize", 0) for f in listed["files"]}
    check(sizes.get(ids["a.png"]) == 0 and sizes.get(ids["sub\\c.gif"], 0) > 0,
          "the listing shows what is compressed: %s" % sizes)

    await watched_folder(client, os.path.join(os.path.dirname(out), "watched"))


async def watched_folder(client, watched):
    """A watched folder: a picture written into it is compressed once, in place; our own result
    queues nothing again; the folder renamed ends the watch."""
    os.makedirs(watched)
    async with websockets.connect("ws://127.0.0.1:%d/ws?events=watch" % client_port(client),
                                  origin=ORIGIN) as ws:
        status, body = client.json("POST", "/watch", {"paths": [win(watched)]})
        check(status == 200 and [w["path"] for w in body["watches"]] == [win(watched)],
              "POST /watch of a Windows folder: %s" % body)
        picture = png_bytes(320, 240)
        with open(os.path.join(watched, "new.png"), "wb") as f:
            f.write(picture)
        events = await events_until(ws, 1)
        kinds = [e["kind"] for e in events]
        check(kinds == ["WATCH_QUEUED", "COMPRESS_START", "COMPRESS_SUCCESS"] and
              events[0]["payload"]["files"][0]["path"] == win(watched) + "\\new.png",
              "a picture written into it is queued and compressed: %s" % events)
        check(len(open(os.path.join(watched, "new.png"), "rb").read()) < len(picture),
              "new.png is smaller in place")
        # Long beside the settling time (1 s): our own result must queue nothing.
        later = []
        try:
            while True:
                later.append(json.loads(await asyncio.wait_for(ws.recv(), 4)))
        except asyncio.TimeoutError:
            pass
        check(later == [], "its result written in place queues nothing again: %s" % later)
        os.rename(watched, watched + "-moved")
        message = json.loads(await asyncio.wait_for(ws.recv(), 60))
        check(message == {"kind": "WATCH_ENDED",
                          "payload": {"error": "the watched folder was removed or renamed",
                                      "id": body["watches"][0]["id"], "path": win(watched)}},
              "the folder renamed ends its watch: %s" % message)


def client_port(client):
    return int(client.base.rsplit(":", 1)[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--arch", default="x86_64")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    exe = os.path.join(build, "bin", "vorlin-server.exe")
    tools = os.path.join(build, "tools")

    with tempfile.TemporaryDirectory(prefix="vorlin-win-smoke-") as work:
        pics = os.path.join(work, "pics")
        os.makedirs(os.path.join(pics, "sub"))
        out = os.path.join(work, "out")
        os.makedirs(out)
        cache = os.path.join(work, "cache")
        # The tool folder comes from the workspace variable: <workspace>/src.
        workspace = os.path.join(work, "workspace")
        shutil.copytree(tools, os.path.join(workspace, "src"))
        with open(os.path.join(pics, "a.png"), "wb") as f:
            f.write(png_bytes(640, 480))
        with open(os.path.join(pics, "b.jpg"), "wb") as f:
            f.write(jpeg_bytes(args.arch, tools, work, 320, 240))
        with open(os.path.join(pics, "sub", "c.gif"), "wb") as f:
            f.write(gif_bytes(160, 120))

        port = free_port()
        env = dict(os.environ, VORLIN_WORKSPACE=win(workspace))
        log = open(os.path.join(work, "server.log"), "wb")
        server = subprocess.Popen([WINE, "--arch", args.arch, exe, "-port", str(port),
                                   "-cacheDir", win(cache)],
                                  env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            client = Client(port)
            deadline = time.monotonic() + 60
            up = False
            while time.monotonic() < deadline and server.poll() is None and not up:
                try:
                    socket.create_connection(("127.0.0.1", port), 1).close()
                    up = True
                except OSError:
                    time.sleep(0.2)
            if check(up, "vorlin-server.exe listens on port %d" % port):
                asyncio.run(run(server, client, pics, out, cache))
        except Exception as e:  # a failed step ends the run as a failure, with its reason
            check(False, "the run went through: %r" % e)
        finally:
            server.kill()  # the Wine loader is the Windows process itself
            server.wait()
            log.close()
            if failures:
                sys.stdout.write(open(os.path.join(work, "server.log"), errors="replace").read())
    print("windows smoke: %s" % ("passed" if not failures else "%d failed" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
