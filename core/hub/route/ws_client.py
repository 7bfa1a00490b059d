#!/usr/bin/python3
"""WebSocket clients for the controller tests.

raw HOST PORT PATH COUNT   our own handshake over a plain socket; prints "ready" once upgraded,
                           then one JSON line per frame: first byte, length form, length, payload.
stream URL COUNT [TIMEOUT] the websockets package; one JSON line per message with its arrival
                           time in seconds since the connection opened.
"""
import asyncio
import base64
import json
import os
import socket
import struct
import sys
import time


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("closed")
        buf += chunk
    return buf


def raw(host, port, path, count):
    sock = socket.create_connection((host, int(port)), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    req = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
    sock.sendall(req.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += read_exact(sock, 1)
    status = head.split(b"\r\n", 1)[0].decode()
    print(json.dumps({"status": status, "head": head.decode()}), flush=True)
    print("ready", flush=True)
    for _ in range(int(count)):
        b0, b1 = read_exact(sock, 2)
        form = b1 & 0x7F
        if form == 126:
            (n,) = struct.unpack("!H", read_exact(sock, 2))
        elif form == 127:
            (n,) = struct.unpack("!Q", read_exact(sock, 8))
        else:
            n = form
        payload = read_exact(sock, n)
        print(json.dumps({"b0": b0, "masked": bool(b1 & 0x80), "form": form, "len": n,
                          "payload": payload.decode()}), flush=True)


async def stream(url, count, timeout):
    import websockets
    start = time.monotonic()
    ws = await websockets.connect(url, open_timeout=5, max_size=None, close_timeout=1)
    opened = time.monotonic() - start
    try:
        for _ in range(int(count)):
            msg = await asyncio.wait_for(ws.recv(), timeout)
            print(json.dumps({"t": time.monotonic() - start - opened, "msg": msg}), flush=True)
    finally:
        # The controller never reads client frames, so no closing handshake: drop the socket.
        ws.transport.abort()


if __name__ == "__main__":
    if sys.argv[1] == "raw":
        raw(*sys.argv[2:6])
    else:
        timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
        asyncio.run(stream(sys.argv[2], sys.argv[3], timeout))
