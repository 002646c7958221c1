"""bench/api: GET /images under wrk with 10,000 registered images, and the time from POST
/compress to the first COMPRESS_START with an idle dispatcher."""
import json
import re
import subprocess
import sys
import time

from wsbench import Server, WsClient, median


def main(binary, duration, rounds):
    server = Server(binary, images=10000)
    try:
        files = server.post("/include", {"paths": [server.images]})["files"]
        print("registered images: %d" % len(files))
        out = subprocess.run(
            ["wrk", "-t2", "-c16", "-d" + duration, "--latency",
             "http://127.0.0.1:%d/images" % server.port],
            capture_output=True, text=True, check=True).stdout
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
        scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
        p99ms = float(p99.group(1)) * scale
        print("GET /images (10,000 images, 16 connections, %s): %.0f req/s, p99 %.2f ms "
              "(target p99 < 50 ms: %s)" % (duration, rps, p99ms, "met" if p99ms < 50 else "MISSED"))

        ws = WsClient(server.port)
        latencies = []
        for i in range(rounds):
            image_id = files[i]["id"]
            t0 = time.perf_counter()
            server.post("/compress", {"ids": [image_id]})
            while True:
                event = json.loads(ws.read_text())
                if event["kind"] == "COMPRESS_START" and event["payload"]["id"] == image_id:
                    latencies.append((time.perf_counter() - t0) * 1000)
                    break
            while json.loads(ws.read_text())["kind"] == "COMPRESS_START":
                pass  # wait for the end event, so the dispatcher is idle for the next round
        m = median(latencies)
        print("POST /compress -> first COMPRESS_START, median of %d: %.3f ms (target < 5 ms: %s)"
              % (rounds, m, "met" if m < 5 else "MISSED"))
        ws.close()
    finally:
        server.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
