"""bench/watch: the time from a picture's last write into a watched folder to its
COMPRESS_SUCCESS, against the same picture compressed through POST /compress on the same server
(the tool's own time, and the dispatch), round by round in turn. What watching adds beyond that is
the settling time and the watcher's own work; the target is settling time + at most 50 ms."""
import json
import os
import struct
import sys
import time
import zlib

from wsbench import Server, WsClient, median


def photo_png(width, height, seed):
    """A photo-like RGB PNG (gradients with grain), weakly compressed as many editors write."""
    rows = bytearray()
    state = seed * 2654435761 & 0xFFFFFFFF
    for y in range(height):
        rows.append(0)
        for x in range(width):
            state = (state * 1103515245 + 12345) & 0xFFFFFFFF
            grain = (state >> 16) % 24
            rows += bytes(((x * 255 // width + grain) & 255, (y * 255 // height + grain) & 255,
                           ((x + y) * 127 // (width + height) + grain) & 255))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))


def wait_for(ws, want):
    while True:
        event = json.loads(ws.read_text())
        if want(event):
            return event


def main(binary, tools, settle_ms, rounds):
    server = Server(binary, tools=tools, env={"vorlin_watch_settle_ms": str(settle_ms)})
    try:
        watched = os.path.join(server.root, "watched")
        direct = os.path.join(server.root, "direct")
        os.makedirs(watched)
        os.makedirs(direct)
        pictures = [photo_png(320, 240, i) for i in range(rounds)]
        for i, bytes_ in enumerate(pictures):
            with open(os.path.join(direct, "p%03d.png" % i), "wb") as f:
                f.write(bytes_)
        ids = {f["path"]: f["id"] for f in server.post("/include", {"paths": [direct]})["files"]}
        ws = WsClient(server.port, "?events=watch")
        server.post("/watch", {"paths": [watched]})

        watch_ms, direct_ms = [], []
        for i, bytes_ in enumerate(pictures):
            # The tool's own time: the same bytes through POST /compress.
            image_id = ids[os.path.join(direct, "p%03d.png" % i)]
            t0 = time.perf_counter()
            server.post("/compress", {"ids": [image_id]})
            wait_for(ws, lambda e: e["kind"] in ("COMPRESS_SUCCESS", "COMPRESS_FAILED")
                     and e["payload"]["id"] == image_id)
            direct_ms.append((time.perf_counter() - t0) * 1000)

            # The same bytes written into the watched folder; timed from the close.
            path = os.path.join(watched, "p%03d.png" % i)
            with open(path, "wb") as f:
                f.write(bytes_)
            t0 = time.perf_counter()
            queued = wait_for(ws, lambda e: e["kind"] == "WATCH_QUEUED" and
                              any(f["path"] == path for f in e["payload"]["files"]))
            watch_id = next(f["id"] for f in queued["payload"]["files"] if f["path"] == path)
            wait_for(ws, lambda e: e["kind"] in ("COMPRESS_SUCCESS", "COMPRESS_FAILED")
                     and e["payload"]["id"] == watch_id)
            watch_ms.append((time.perf_counter() - t0) * 1000)
        ws.close()
    finally:
        server.close()

    w, d = median(watch_ms), median(direct_ms)
    added = w - d
    beyond = added - settle_ms
    print("watched folder, %d pictures of 320x240 (PNG, the real tools), medians:" % rounds)
    print("  last write -> COMPRESS_SUCCESS    %8.1f ms" % w)
    print("  POST /compress -> COMPRESS_SUCCESS %7.1f ms  (the tool's own time, dispatch included)"
          % d)
    print("  watching adds                     %8.1f ms  (settling time %d ms; ratio %.3f)"
          % (added, settle_ms, added / settle_ms if settle_ms else float("nan")))
    print("  beyond the settling time          %8.1f ms  (target <= 50 ms: %s)"
          % (beyond, "met" if beyond <= 50 else "MISSED"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
