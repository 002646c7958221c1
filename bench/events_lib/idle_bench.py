"""bench/idle: what idle event-channel clients cost the server, and how fast an event reaches
many of them.

1. CLIENTS WebSocket clients connect and stay idle; the server's threads and resident memory
   (from /proc) are read before and after, against the targets (at most 64 threads, under 64 MB
   resident in all).
2. They leave; FANOUT (bench/fanout.cpp) connects LATENCY_CLIENTS clients of its own and, ROUNDS
   times, posts /compress of one image and times until the last client has its first event
   (median against the 10 ms target). A Python loop reading a thousand sockets takes about as long
   as the server needs to reach them, so that part of the client is C++.

    idle_bench.py SERVER_BINARY CLIENTS LATENCY_CLIENTS ROUNDS FANOUT

The idle clients are raw non-blocking sockets on one epoll set."""
import select
import socket
import subprocess
import sys
import time

from wsbench import Server, median

HANDSHAKE = ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\nOrigin: http://localhost\r\n\r\n")


def process_figures(pid):
    threads = rss_kb = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss_kb = int(line.split()[1])
    return threads, rss_kb / 1024.0


def connect_all(port, count, batch=500):
    """`count` upgraded connections, `batch` handshakes in flight at a time."""
    socks = []
    poller = select.epoll()
    request = (HANDSHAKE % port).encode()
    while len(socks) < count:
        pending = {}
        for _ in range(min(batch, count - len(socks))):
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(request)
            s.setblocking(False)
            pending[s.fileno()] = (s, b"")
            poller.register(s.fileno(), select.EPOLLIN)
        deadline = time.time() + 60
        while pending:
            if time.time() > deadline:
                raise RuntimeError("handshakes unanswered: %d" % len(pending))
            for fd, _ in poller.poll(1):
                s, head = pending[fd]
                chunk = s.recv(4096)
                if not chunk:
                    raise RuntimeError("connection closed during the handshake")
                head += chunk
                if b"\r\n\r\n" in head:
                    if not head.startswith(b"HTTP/1.1 101"):
                        raise RuntimeError(head[:200].decode(errors="replace"))
                    poller.unregister(fd)
                    del pending[fd]
                    socks.append(s)
                else:
                    pending[fd] = (s, head)
    poller.close()
    return socks


def main(binary, clients, latency_clients, rounds, fanout):
    server = Server(binary, images=rounds)
    try:
        pid = server.proc.pid
        files = server.post("/include", {"paths": [server.images]})["files"]
        threads0, rss0 = process_figures(pid)
        t0 = time.perf_counter()
        socks = connect_all(server.port, clients)
        connected = time.perf_counter() - t0
        time.sleep(2)  # let the server settle with every client idle
        threads, rss = process_figures(pid)
        print("idle: %d WebSocket clients connected in %.1f s" % (clients, connected))
        print("  server threads %d (before the clients %d; target <= 64: %s)"
              % (threads, threads0, "met" if threads <= 64 else "MISSED"))
        print("  server resident memory %.1f MB (before the clients %.1f MB; target < 64 MB: %s)"
              % (rss, rss0, "met" if rss < 64 else "MISSED"))
        sys.stdout.flush()

        for s in socks:
            s.close()
        time.sleep(1)  # let the server see them go
        ids = [files[i]["id"] for i in range(rounds)]
        out = subprocess.run([fanout, str(server.port), str(latency_clients)] + ids,
                             check=True, capture_output=True, text=True).stdout
        times = [float(line.split()[0]) for line in out.splitlines()]
        firsts = [float(line.split()[1]) for line in out.splitlines()]
        m = median(times)
        print("  one event to %d clients, median of %d: POST /compress -> last client %.2f ms "
              "(target <= 10 ms: %s); first client %.2f ms"
              % (latency_clients, rounds, m, "met" if m <= 10 else "MISSED", median(firsts)))
    finally:
        server.close()


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
