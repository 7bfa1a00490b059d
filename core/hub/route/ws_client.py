#!/usr/bin/python3
"""WebSocket clients for the controller tests.

raw HOST PORT PATH COUNT   our own handshake over a plain socket; prints "ready" once upgraded,
                           then one JSON line per frame: first byte, length form, length, payload.
stream URL COUNT [TIMEOUT] the websockets package; one JSON line per message with its arrival
                           time in seconds since the connection opened.
h2 HOST PORT PATH COUNT [NAME:VALUE ...]
                           WebSocket over HTTP/2 (RFC 8441) with raw frames over TLS: prints the
                           server's SETTINGS_ENABLE_CONNECT_PROTOCOL, then the response status (and
                           the body of a refusal), then one JSON line per WebSocket frame as "raw".
                           Header pairs replace the default ones (an empty value drops one).
h2reset HOST PORT PATH AFTER HOLD [NAME:VALUE ...]
                           an HTTP/2 GET over TLS, reset (RST_STREAM CANCEL) AFTER seconds later;
                           the connection then stays open for HOLD seconds. Prints "reset".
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


# ---- HTTP/2 ----

H2_DATA, H2_HEADERS, H2_RST, H2_SETTINGS, H2_PING, H2_GOAWAY, H2_WINDOW = 0, 1, 3, 4, 6, 7, 8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}
# The 5- and 6-bit codes of the HPACK Huffman table (RFC 7541, Appendix B): enough for a status.
HUFF5 = "012aceiost"
HUFF6 = " %-./3456789"


def h2_frame(ftype, flags, sid, payload=b""):
    return struct.pack("!I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack("!I", sid) + payload


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    # Literal without indexing, new name, no Huffman coding.
    n, v = name.encode(), value.encode()
    return b"\x00" + hpack_int(len(n), 7, 0) + n + hpack_int(len(v), 7, 0) + v


def hpack_read_int(block, pos, prefix_bits):
    limit = (1 << prefix_bits) - 1
    value = block[pos] & limit
    pos += 1
    if value < limit:
        return value, pos
    shift = 0
    while True:
        b = block[pos]
        pos += 1
        value += (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def huffman_digits(data):
    bits = "".join(f"{b:08b}" for b in data)
    out, i = "", 0
    while i + 5 <= len(bits):
        code = int(bits[i:i + 5], 2)
        if code < 10:
            out += HUFF5[code]
            i += 5
            continue
        if i + 6 > len(bits) or bits[i:].strip("1") == "":
            break  # padding
        code6 = int(bits[i:i + 6], 2) - 0b010100
        if not 0 <= code6 < len(HUFF6):
            raise ValueError("status outside the decoded alphabet")
        out += HUFF6[code6]
        i += 6
    return out


def h2_status(block):
    # The server writes ":status" first: an indexed static entry, or a literal with its name.
    b = block[0]
    if b & 0x80:
        idx, _ = hpack_read_int(block, 0, 7)
        return STATIC_STATUS[idx]
    idx, pos = hpack_read_int(block, 0, 6 if b & 0x40 else 4)
    if idx not in STATIC_STATUS:
        raise ValueError(f"first header is not :status ({idx})")
    huff = block[pos] & 0x80
    n, pos = hpack_read_int(block, pos, 7)
    value = block[pos:pos + n]
    return int(huffman_digits(value) if huff else value.decode())


def h2(host, port, path, count, *pairs):
    sock = h2_connect(host, port)

    def read_frame():
        head = read_exact(sock, 9)
        n = struct.unpack("!I", b"\x00" + head[:3])[0]
        return head[3], head[4], struct.unpack("!I", head[5:9])[0] & 0x7FFFFFFF, read_exact(sock, n)

    # The server's SETTINGS comes first.
    ftype, flags, sid, payload = read_frame()
    assert ftype == H2_SETTINGS and not flags & ACK
    settings = {struct.unpack("!H", payload[i:i + 2])[0]: struct.unpack("!I", payload[i + 2:i + 6])[0]
                for i in range(0, len(payload), 6)}
    print(json.dumps({"enable_connect_protocol": settings.get(8, 0)}), flush=True)
    sock.sendall(h2_frame(H2_SETTINGS, ACK, 0))
    headers = {":method": "CONNECT", ":protocol": "websocket", ":scheme": "https", ":path": path,
               ":authority": f"{host}:{port}", "sec-websocket-version": "13"}
    for pair in pairs:
        cut = pair.index(":", 1)  # a pseudo-header's own leading colon is part of its name
        headers[pair[:cut]] = pair[cut + 1:]
    block = b"".join(hpack_literal(k, v) for k, v in headers.items() if v != "")
    sock.sendall(h2_frame(H2_HEADERS, END_HEADERS, 1, block))
    status, body, frames = None, b"", 0
    while frames < int(count):
        ftype, flags, sid, payload = read_frame()
        if ftype == H2_PING and not flags & ACK:
            sock.sendall(h2_frame(H2_PING, ACK, 0, payload))
        elif ftype == H2_SETTINGS and not flags & ACK:
            sock.sendall(h2_frame(H2_SETTINGS, ACK, 0))
        elif ftype in (H2_GOAWAY, H2_RST):
            print(json.dumps({"closed": ftype}), flush=True)
            return
        elif ftype == H2_HEADERS and sid == 1:
            status = h2_status(payload)
            print(json.dumps({"status": status}), flush=True)
            if flags & END_STREAM:
                return
        elif ftype == H2_DATA and sid == 1:
            if payload:
                inc = struct.pack("!I", len(payload))
                sock.sendall(h2_frame(H2_WINDOW, 0, 0, inc) + h2_frame(H2_WINDOW, 0, 1, inc))
            body += payload
            if status != 200:
                if flags & END_STREAM:
                    print(json.dumps({"body": body.decode()}), flush=True)
                    return
                continue
            # WebSocket frames inside the stream's bytes.
            while len(body) >= 2:
                b0, b1 = body[0], body[1]
                form, off = b1 & 0x7F, 2
                if form == 126:
                    if len(body) < 4:
                        break
                    (n,) = struct.unpack("!H", body[2:4])
                    off = 4
                elif form == 127:
                    if len(body) < 10:
                        break
                    (n,) = struct.unpack("!Q", body[2:10])
                    off = 10
                else:
                    n = form
                if len(body) < off + n:
                    break
                print(json.dumps({"b0": b0, "masked": bool(b1 & 0x80), "form": form, "len": n,
                                  "payload": body[off:off + n].decode()}), flush=True)
                body = body[off + n:]
                frames += 1
    sock.close()


def h2_connect(host, port):
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    sock = ctx.wrap_socket(socket.create_connection((host, int(port)), timeout=10), server_hostname=host)
    if sock.selected_alpn_protocol() != "h2":
        raise SystemExit("no h2")
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(H2_SETTINGS, 0, 0))
    return sock


def h2reset(host, port, path, after, hold, *pairs):
    import select
    sock = h2_connect(host, port)
    headers = {":method": "GET", ":scheme": "https", ":path": path, ":authority": f"{host}:{port}"}
    for pair in pairs:
        cut = pair.index(":", 1)
        headers[pair[:cut]] = pair[cut + 1:]
    block = b"".join(hpack_literal(k, v) for k, v in headers.items())
    sock.sendall(h2_frame(H2_HEADERS, END_HEADERS | END_STREAM, 1, block))
    start = time.monotonic()
    reset = False
    buf = b""
    while time.monotonic() - start < float(after) + float(hold):
        if not reset and time.monotonic() - start >= float(after):
            sock.sendall(h2_frame(H2_RST, 0, 1, struct.pack("!I", 8)))
            print("reset", flush=True)
            reset = True
        if sock.pending() or select.select([sock], [], [], 0.05)[0]:
            data = sock.recv(65536)
            if not data:
                return
            buf += data
            while len(buf) >= 9:
                n = struct.unpack("!I", b"\x00" + buf[:3])[0]
                if len(buf) < 9 + n:
                    break
                ftype, flags, payload = buf[3], buf[4], buf[9:9 + n]
                buf = buf[9 + n:]
                if ftype == H2_SETTINGS and not flags & ACK:
                    sock.sendall(h2_frame(H2_SETTINGS, ACK, 0))
                elif ftype == H2_PING and not flags & ACK:
                    sock.sendall(h2_frame(H2_PING, ACK, 0, payload))
    sock.close()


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
    elif sys.argv[1] == "h2":
        h2(*sys.argv[2:])
    elif sys.argv[1] == "h2reset":
        h2reset(*sys.argv[2:])
    else:
        timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
        asyncio.run(stream(sys.argv[2], sys.argv[3], timeout))
