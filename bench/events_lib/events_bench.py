"""bench/events: one compression broadcast to 100 connected clients; the time from POST
/compress until the last client has its COMPRESS_START, and the spread between the first and
the last client."""
import select
import sys
import time

from wsbench import Server, WsClient, median


def main(binary, clients, rounds):
    server = Server(binary, images=rounds)
    try:
        files = server.post("/include", {"paths": [server.images]})["files"]
        conns = [WsClient(server.port) for _ in range(clients)]
        totals, spreads = [], []
        for i in range(rounds):
            pending = set(conns)
            t0 = time.perf_counter()
            server.post("/compress", {"ids": [files[i]["id"]]})
            first = None
            while pending:
                ready, _, _ = select.select(list(pending), [], [], 10)
                if not ready:
                    raise RuntimeError("a client got no event")
                now = time.perf_counter()
                for c in ready:
                    if c.has_frame():
                        c.read_text()
                        pending.discard(c)
                        first = first or now
            last = time.perf_counter()
            totals.append((last - t0) * 1000)
            spreads.append((last - first) * 1000)
            for c in conns:  # the end event of the same image
                c.read_text()
        m = median(totals)
        print("broadcast to %d clients, median of %d: POST -> last client %.3f ms "
              "(target < 10 ms: %s); first -> last client %.3f ms"
              % (clients, rounds, m, "met" if m < 10 else "MISSED", median(spreads)))
        for c in conns:
            c.close()
    finally:
        server.close()


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
