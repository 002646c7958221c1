"""A real WebSocket client against a running server: heartbeat, one compression's events, and a
foreign origin refused. Usage: python_client.py PORT (image 1 must be registered)."""
import asyncio
import sys
import urllib.request

import websockets


async def main(port: int) -> int:
    uri = f"ws://127.0.0.1:{port}/ws"
    async with websockets.connect(uri, origin="http://localhost:3000") as ws:
        await ws.send(".")
        print("heartbeat", await asyncio.wait_for(ws.recv(), 10))
        request = urllib.request.Request(
            f"http://127.0.0.1:{port}/compress", data=b'{"ids":["1"]}', method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            print("compress", answer.read().decode())
        for _ in range(2):
            print("event", await asyncio.wait_for(ws.recv(), 10))
    try:
        async with websockets.connect(uri, origin="http://evil.example"):
            print("foreign origin accepted")
            return 1
    except websockets.exceptions.InvalidStatusCode as refused:
        print("foreign origin refused", refused.status_code)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]))))
