#!/usr/bin/env python3
"""Soak of the protocol servers under unauthenticated load (run through scripts/bench.sh soak).

One LunvoCore (the server core) opens a listener of every server kind on loopback and the mixed
port; a second LunvoCore (the client core) has an outbound per listener and a rule per
destination port, so curl through its mixed port reaches a small local HTTP server through each
listener. For a fixed time the attackers (child processes of this script) hold XHTTP sessions
and post to them, hold HTTP/2 connections and silent gRPC streams, flood the TUIC port with
QUIC v1 Initials protected with the keys RFC 9001 derives from each packet's connection id, and
hold slow connections to every TCP listener; the legitimate clients keep fetching every second.
When the attack stops the attackers open and send nothing more but keep every connection they
hold through the settling time, so the descriptors left then are the ones no server deadline
ended; they close them last. The server core's VmRSS, VmHWM and open descriptors are sampled
every second.

    soak.py CORE [seconds=60] [initials-per-second=2000] [slow-connections-per-listener=60]

Environment: LUNVO_SOAK_ATTACKS (which attacks run, a comma list of xhttp, h2, flood and slow;
default all of them, side by side), LUNVO_SOAK_SETTLE (the settling time in seconds, default 40:
past the 30 s handshake deadline),
LUNVO_SOAK_CEILING_MB (the attack stops early once the server core's resident memory passes it,
so a machine shared with others is not pushed into swap; default 4000).
Exits non-zero only when the run itself breaks (a core that does not start or dies, a helper
that fails), never for a figure.
"""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import random
import resource
import shutil
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HOST = "127.0.0.1"
SNI = "localhost"
GRPC_SERVICE = "soak"
ATTACKS = ("xhttp", "h2", "flood", "slow")
XHTTP_PATH = "/xh"


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def watch_parent():
    """Ends this helper process when the driver's end of its standard input closes."""
    def run():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        os._exit(0)
    threading.Thread(target=run, daemon=True).start()


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind((HOST, 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---------------------------------------------------------------------------------------------
# The application's side of the command channel.

class Core:
    def __init__(self, binary, home, logdir, name):
        self.name = name
        os.makedirs(os.path.join(home, "profiles"), exist_ok=True)
        self.home = home
        listener = socket.socket()
        listener.bind((HOST, 0))
        listener.listen(1)
        listener.settimeout(20)
        self.stderr_path = os.path.join(logdir, f"{name}.stderr")
        err = open(self.stderr_path, "wb")
        # Its log goes to standard output as well: kept beside its errors for the report of a
        # broken run.
        self.proc = subprocess.Popen([binary, str(listener.getsockname()[1])], stdin=subprocess.DEVNULL,
                                     stdout=err, stderr=err, start_new_session=True)
        err.close()
        try:
            self.conn, _ = listener.accept()
        except socket.timeout:
            raise RuntimeError(f"{name} core never dialled back ({self.tail()})")
        finally:
            listener.close()
        self.reader = self.conn.makefile("rb")
        self.replies, self.lock, self.next_id = {}, threading.Condition(), 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for line in self.reader:
                msg = json.loads(line)
                if msg.get("method") == "message":
                    continue
                with self.lock:
                    self.replies[msg["id"]] = msg.get("data")
                    self.lock.notify_all()
        except (OSError, ValueError):
            pass

    def call(self, method, data=None, timeout=60):
        self.next_id += 1
        rid = f"{method}#{self.next_id}"
        action = {"id": rid, "method": method}
        if data is not None:
            action["data"] = data
        self.conn.sendall((json.dumps(action) + "\n").encode())
        with self.lock:
            if not self.lock.wait_for(lambda: rid in self.replies, timeout=timeout):
                raise RuntimeError(f"{self.name} core: no reply to {method} ({self.tail()})")
            return self.replies.pop(rid)

    def start(self, profile_text, mixed_port):
        with open(os.path.join(self.home, "profiles", "soak.yaml"), "w") as f:
            f.write(profile_text)
        if self.call("initTarvo", self.home) is not True:
            raise RuntimeError(f"{self.name} core: initTarvo failed")
        params = {"profile-id": "soak",
                  "config": {"mixed-port": mixed_port, "mode": "rule", "log-level": "warning",
                             "allow-lan": False, "ipv6": False, "find-process-mode": "off",
                             "dns": {"enable": False, "default-nameserver": ["127.0.0.1"]}},
                  "params": {"override-dns": True}}
        err = self.call("updateConfig", json.dumps(params))
        if err:
            raise RuntimeError(f"{self.name} core: updateConfig: {err}")
        if self.call("startListener") is not True:
            raise RuntimeError(f"{self.name} core: startListener failed")

    def alive(self):
        return self.proc.poll() is None

    def tail(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read()[-3000:].decode(errors="replace").strip() or "no output"
        except OSError:
            return "no output"

    def stop(self):
        try:
            self.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------------------------------------
# The listeners of the server core and the matching outbounds of the client core.

def make_kinds(tmp):
    """Each kind: listener entry, outbound entry (None for the mixed port), how attackers reach
    it ("tcp", "tls" or "udp"), and extra attack tags."""
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    tls = {"certificate": cert, "private-key": key}
    client_tls = {"skip-cert-verify": True}
    kinds = []

    def add(name, listener, outbound, reach, tags=()):
        port = free_port(socket.SOCK_DGRAM if reach == "udp" else socket.SOCK_STREAM)
        entry = {"name": f"in-{name}", "listen": HOST, "port": str(port), **listener}
        out = {"name": f"out-{name}", "server": HOST, "port": port, **outbound}
        kinds.append({"name": name, "port": port, "listener": entry, "outbound": out, "reach": reach,
                      "tags": set(tags), "target": free_port()})

    pw = base64.b64encode(os.urandom(12)).decode()
    add("ss-aead", {"type": "shadowsocks", "cipher": "aes-128-gcm", "password": pw, "udp": False},
        {"type": "ss", "cipher": "aes-128-gcm", "password": pw}, "tcp")
    pw = base64.b64encode(os.urandom(16)).decode()
    add("ss-2022", {"type": "shadowsocks", "cipher": "2022-blake3-aes-128-gcm", "password": pw, "udp": False},
        {"type": "ss", "cipher": "2022-blake3-aes-128-gcm", "password": pw}, "tcp")
    u = str(uuid.uuid4())
    add("vmess", {"type": "vmess", "users": [{"username": "soak", "uuid": u, "alterId": 0}]},
        {"type": "vmess", "uuid": u, "alterId": 0, "cipher": "auto"}, "tcp")
    u = str(uuid.uuid4())
    add("vmess-grpc", {"type": "vmess", "users": [{"username": "soak", "uuid": u, "alterId": 0}],
                       "grpc-service-name": GRPC_SERVICE, **tls},
        {"type": "vmess", "uuid": u, "alterId": 0, "cipher": "auto", "network": "grpc", "tls": True,
         "servername": SNI, "grpc-opts": {"grpc-service-name": GRPC_SERVICE}, **client_tls}, "tls", ["grpc"])
    u = str(uuid.uuid4())
    add("vless", {"type": "vless", "users": [{"username": "soak", "uuid": u}], **tls},
        {"type": "vless", "uuid": u, "tls": True, "servername": SNI, **client_tls}, "tls")
    u = str(uuid.uuid4())
    add("vless-grpc", {"type": "vless", "users": [{"username": "soak", "uuid": u}],
                       "grpc-service-name": GRPC_SERVICE, **tls},
        {"type": "vless", "uuid": u, "tls": True, "servername": SNI, "network": "grpc",
         "grpc-opts": {"grpc-service-name": GRPC_SERVICE}, **client_tls}, "tls", ["grpc"])
    u = str(uuid.uuid4())
    add("vless-xhttp", {"type": "vless", "users": [{"username": "soak", "uuid": u}],
                        "xhttp-config": {"path": XHTTP_PATH, "mode": "auto"}, **tls},
        {"type": "vless", "uuid": u, "tls": True, "servername": SNI, "network": "xhttp",
         "xhttp-opts": {"path": XHTTP_PATH}, **client_tls}, "tls", ["xhttp"])
    pw = base64.b64encode(os.urandom(12)).decode()
    add("trojan", {"type": "trojan", "users": [{"username": "soak", "password": pw}], **tls},
        {"type": "trojan", "password": pw, "sni": SNI, **client_tls}, "tls")
    pw = base64.b64encode(os.urandom(12)).decode()
    add("trojan-grpc", {"type": "trojan", "users": [{"username": "soak", "password": pw}],
                        "grpc-service-name": GRPC_SERVICE, **tls},
        {"type": "trojan", "password": pw, "sni": SNI, "network": "grpc",
         "grpc-opts": {"grpc-service-name": GRPC_SERVICE}, **client_tls}, "tls", ["grpc"])
    k = base64.b64encode(os.urandom(12)).decode()
    add("sudoku", {"type": "sudoku", "key": k}, {"type": "sudoku", "key": k}, "tcp")
    pw = base64.b64encode(os.urandom(12)).decode()
    add("anytls", {"type": "anytls", "users": {"soak": pw}, **tls},
        {"type": "anytls", "password": pw, "sni": SNI, **client_tls}, "tls")
    pw = base64.b64encode(os.urandom(12)).decode()
    add("mieru", {"type": "mieru", "transport": "TCP", "users": {"soak": pw}},
        {"type": "mieru", "transport": "TCP", "username": "soak", "password": pw}, "tcp")
    u, pw = str(uuid.uuid4()), base64.b64encode(os.urandom(12)).decode()
    add("tuic", {"type": "tuic", "users": {u: pw}, **tls},
        {"type": "tuic", "uuid": u, "password": pw, "alpn": ["h3"], "sni": SNI, "udp-relay-mode": "native",
         **client_tls}, "udp", ["quic"])
    return kinds


def profiles(kinds, server_mixed):
    server = {"listeners": [k["listener"] for k in kinds], "rules": ["MATCH,DIRECT"]}
    client = {"proxies": [k["outbound"] for k in kinds],
              "rules": [f"DST-PORT,{k['target']},{k['outbound']['name']}" for k in kinds] + ["MATCH,DIRECT"]}
    # JSON is YAML: the profiles are written in its flow style.
    return json.dumps(server, indent=1), json.dumps(client, indent=1)


def make_certificate(tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={SNI}",
                    "-addext", f"subjectAltName=DNS:{SNI},IP:{HOST}"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---------------------------------------------------------------------------------------------
# The HTTP server the legitimate clients fetch from: one small file on every target port.

BODY = b"lunvo soak " * 93  # 1 KiB


async def http_target(ports):
    response = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                b"Content-Length: %d\r\n\r\n" % len(BODY)) + BODY

    async def serve(reader, writer):
        try:
            await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
            writer.write(response)
            await writer.drain()
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    for p in ports:
        await asyncio.start_server(serve, HOST, p, backlog=256)
    await asyncio.Event().wait()


# ---------------------------------------------------------------------------------------------
# Attack: QUIC v1 Initials, each with a fresh connection id and the Initial protection of
# RFC 9001 section 5 (its salt, labels and header protection are public), carrying a TLS 1.3
# ClientHello that offers h3: to the server each is a new client's first flight.

QUIC_V1_SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")


def hkdf_expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack("!HB", length, len(full)) + full + b"\x00"
    return hmac.new(secret, info + b"\x01", hashlib.sha256).digest()[:length]


def initial_keys(dcid):
    initial = hmac.new(QUIC_V1_SALT, dcid, hashlib.sha256).digest()
    client = hkdf_expand_label(initial, b"client in", 32)
    return (hkdf_expand_label(client, b"quic key", 16), hkdf_expand_label(client, b"quic iv", 12),
            hkdf_expand_label(client, b"quic hp", 16))


def varint(v):
    if v < 0x40:
        return bytes([v])
    if v < 0x4000:
        return struct.pack("!H", 0x4000 | v)
    return struct.pack("!I", 0x80000000 | v)


def client_hello(scid):
    def ext(t, data):
        return struct.pack("!HH", t, len(data)) + data

    def tp(i, value):
        return varint(i) + varint(len(value)) + value
    name = SNI.encode()
    params = (tp(0x0f, scid) + tp(0x01, varint(30000)) + tp(0x04, varint(1 << 20)) + tp(0x05, varint(1 << 18))
              + tp(0x06, varint(1 << 18)) + tp(0x07, varint(1 << 18)) + tp(0x08, varint(100))
              + tp(0x09, varint(100)) + tp(0x03, varint(1472)))
    exts = (ext(0, struct.pack("!HBH", len(name) + 3, 0, len(name)) + name)
            + ext(10, struct.pack("!H", 4) + bytes.fromhex("001d0017"))
            + ext(13, struct.pack("!H", 10) + bytes.fromhex("04030804040105030807"))
            + ext(16, struct.pack("!HB", 3, 2) + b"h3")
            + ext(43, bytes.fromhex("020304"))
            + ext(45, bytes.fromhex("0101"))
            + ext(51, struct.pack("!HHH", 36, 0x001d, 32) + os.urandom(32))
            + ext(0x39, params))
    body = (b"\x03\x03" + os.urandom(32) + b"\x00" + bytes.fromhex("0006130113021303") + b"\x01\x00"
            + struct.pack("!H", len(exts)) + exts)
    return b"\x01" + struct.pack("!I", len(body))[1:] + body


def forged_initial(aesgcm, ecb_of):
    dcid, scid = os.urandom(8), os.urandom(8)
    key, iv, hp = initial_keys(dcid)
    hello = client_hello(scid)
    crypto = b"\x06" + varint(0) + varint(len(hello)) + hello
    pn = 0
    header_len = 1 + 4 + 1 + len(dcid) + 1 + len(scid) + 1 + 2 + 4
    payload = crypto + bytes(1200 - header_len - 16 - len(crypto))  # PADDING frames
    header = (b"\xc3\x00\x00\x00\x01" + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid + b"\x00"
              + struct.pack("!H", 0x4000 | (4 + len(payload) + 16)) + struct.pack("!I", pn))
    nonce = iv[:8] + bytes(a ^ b for a, b in zip(iv[8:], struct.pack("!I", pn)))
    sealed = aesgcm(key).encrypt(nonce, payload, header)
    mask = ecb_of(hp).update(sealed[:16])
    pkt = bytearray(header + sealed)
    pkt[0] ^= mask[0] & 0x0F
    for i in range(4):
        pkt[header_len - 4 + i] ^= mask[1 + i]
    return bytes(pkt)


def self_check_initial_keys():
    # RFC 9001 appendix A.1: the client's Initial keys for connection id 8394c8f03e515708.
    key, iv, hp = initial_keys(bytes.fromhex("8394c8f03e515708"))
    want = ("1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2")
    if (key.hex(), iv.hex(), hp.hex()) != want:
        raise RuntimeError("the QUIC Initial key derivation does not match RFC 9001's example")


def run_flood(port, rate, seconds, sources, report):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    self_check_initial_keys()
    ecb_of = lambda hp: Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    # Many source addresses of 127/8: a flood seen from one source would meet only a per-source
    # bound, a spread one meets the listener's own bounds.
    socks = []
    for i in range(sources):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((f"127.0.{2 + i // 250}.{1 + i % 250}", 0))
        s.setblocking(False)
        socks.append(s)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    sent = answered = answered_bytes = 0
    start = time.monotonic()
    tick = 0.01
    next_at = start
    while time.monotonic() - start < seconds and not stopping:
        due = int((time.monotonic() - start) * rate) - sent
        for _ in range(max(0, due)):
            s = socks[sent % len(socks)]
            try:
                s.sendto(forged_initial(AESGCM, ecb_of), (HOST, port))
            except (BlockingIOError, OSError):
                pass
            sent += 1
        for s in socks:
            while True:
                try:
                    answered_bytes += len(s.recv(65536))
                    answered += 1
                except (BlockingIOError, OSError):
                    break
        next_at += tick
        pause = next_at - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        else:
            next_at = time.monotonic()
    elapsed = time.monotonic() - start
    with open(report, "w") as f:
        json.dump({"sent": sent, "seconds": elapsed, "answered": answered, "answered_bytes": answered_bytes}, f)


# ---------------------------------------------------------------------------------------------
# Attack: connections over TCP or TLS that hold resources without ever authenticating.

def tls_context(alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


class Stats:
    def __init__(self):
        self.opened = self.failed = self.cut = 0
        self.ages = []

    def to_json(self):
        return {"opened": self.opened, "failed": self.failed, "cut": self.cut,
                "median_age": statistics.median(self.ages) if self.ages else None}


async def open_conn(port, tls, alpn=None, timeout=10):
    ctx = tls_context(alpn) if tls else None
    return await asyncio.wait_for(
        asyncio.open_connection(HOST, port, ssl=ctx, server_hostname=SNI if tls else None), timeout)


class Phase:
    """The attack's two ends: at stop no connection is opened or written to any more, but every
    connection still open is held; at release the process reports and ends."""
    def __init__(self):
        self.stop = asyncio.Event()
        self.release = asyncio.Event()


async def first(*aws, timeout=None):
    """Waits for the first of the awaitables (or the timeout); the others are cancelled."""
    tasks = [asyncio.ensure_future(a) for a in aws]
    try:
        await asyncio.wait(tasks, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for t in tasks:
            if not t.done():
                t.cancel()
    return tasks


async def watch_close(reader):
    try:
        while await reader.read(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


async def hold(reader, writer, phase, trickle, stats, opened):
    """Keeps a connection until release, writing a random byte every trickle seconds until stop
    (never when 0); a connection the server ends counts as cut, with its age. True when cut."""
    watcher = asyncio.ensure_future(watch_close(reader))
    try:
        while True:
            if phase.stop.is_set():
                await first(asyncio.shield(watcher), phase.release.wait())
            else:
                await first(asyncio.shield(watcher), phase.release.wait(), phase.stop.wait(),
                            timeout=trickle or None)
            if watcher.done():
                stats.cut += 1
                stats.ages.append(time.monotonic() - opened)
                return True
            if phase.release.is_set():
                return False
            if trickle and not phase.stop.is_set():
                writer.write(os.urandom(1))
                await writer.drain()
    except (OSError, ssl.SSLError, ConnectionError):
        stats.cut += 1
        stats.ages.append(time.monotonic() - opened)
        return True
    finally:
        watcher.cancel()


async def slow_slot(kind, mode, phase, stats, delay):
    """One slow client, reopened when the server ends it until stop: over TLS listeners "tls"
    completes the TLS handshake first and then trickles, "raw" opens TCP and sends nothing."""
    await first(asyncio.sleep(delay), phase.stop.wait())
    tls = mode == "tls"
    trickle = 5 if mode != "raw" else 0
    while not phase.stop.is_set():
        try:
            reader, writer = await open_conn(kind["port"], tls)
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            stats.failed += 1
            await asyncio.sleep(1)
            continue
        stats.opened += 1
        if await hold(reader, writer, phase, trickle, stats, time.monotonic()):
            await asyncio.sleep(0.5)
        else:
            return


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack("!I", len(payload))[1:] + bytes([kind, flags]) + struct.pack("!I", stream) + payload


def hpack_length(n):
    # A string length: a 7-bit prefix integer, no Huffman coding.
    if n < 127:
        return bytes([n])
    out, n = [127], n - 127
    while n >= 128:
        out.append(n % 128 + 128)
        n //= 128
    return bytes(out + [n])


def hpack_literal(headers):
    # Every field a literal without indexing, with a literal name.
    out = b""
    for name, value in headers:
        out += b"\x00" + hpack_length(len(name)) + name.encode() + hpack_length(len(value)) + value.encode()
    return out


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


async def h2_holder(kind, streams, phase, stats, delay, path_of):
    """An HTTP/2 connection over TLS that opens streams (none when streams is 0) and then sends
    nothing on them; SETTINGS and PING are acknowledged, as a live peer would."""
    await first(asyncio.sleep(delay), phase.stop.wait())
    while not phase.stop.is_set():
        try:
            reader, writer = await open_conn(kind["port"], True, ["h2"])
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            stats.failed += 1
            await asyncio.sleep(1)
            continue
        stats.opened += 1
        opened = time.monotonic()
        out = H2_PREFACE + h2_frame(4, 0, 0)
        for i in range(streams):
            method, path = path_of(i)
            block = hpack_literal([(":method", method), (":scheme", "https"), (":path", path),
                                   (":authority", SNI), ("content-type", "application/grpc"), ("te", "trailers")])
            out += h2_frame(1, 0x4, 2 * i + 1, block)  # END_HEADERS, the stream stays open
        writer.write(out)

        async def answer():
            buf = b""
            try:
                while True:
                    data = await reader.read(65536)
                    if not data:
                        return
                    buf += data
                    while len(buf) >= 9:
                        n = int.from_bytes(buf[:3], "big")
                        if len(buf) < 9 + n:
                            break
                        t, fl, payload = buf[3], buf[4], buf[9:9 + n]
                        buf = buf[9 + n:]
                        if t == 4 and not fl & 1:
                            writer.write(h2_frame(4, 1, 0))
                        elif t == 6 and not fl & 1:
                            writer.write(h2_frame(6, 1, 0, payload))
                        elif t == 7:
                            return
            except (OSError, ssl.SSLError):
                return
        watcher = asyncio.ensure_future(answer())
        await first(asyncio.shield(watcher), phase.release.wait())
        watcher.cancel()
        if phase.release.is_set():
            return
        stats.cut += 1
        stats.ages.append(time.monotonic() - opened)
        writer.transport.abort()
        await asyncio.sleep(0.5)


def padded(path):
    return f"{path}?x_padding={'X' * random.randint(100, 1000)}"


async def xhttp_get_holder(kind, sid, phase, stats):
    """A download request of a session, held open: the session waits for an upload that never
    carries a VLESS request."""
    while not phase.stop.is_set():
        try:
            reader, writer = await open_conn(kind["port"], True, ["http/1.1"])
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            stats.failed += 1
            await asyncio.sleep(1)
            continue
        stats.opened += 1
        writer.write(f"GET {padded(f'{XHTTP_PATH}/{sid}')} HTTP/1.1\r\nHost: {SNI}\r\n\r\n".encode())
        if await hold(reader, writer, phase, 0, stats, time.monotonic()):
            await asyncio.sleep(0.5)
        else:
            return


class PostCounter:
    def __init__(self):
        self.sent = self.answered = self.failed = 0
        self.status = {}


async def xhttp_poster(kind, session_of, body, phase, counter, delay):
    """Packet-up uploads of about 1 MB each, numbered from 1 so that none is ever read: each
    waits in its session's queue (or for room in it). An upload not answered by stop is held."""
    await first(asyncio.sleep(delay), phase.stop.wait())
    while not phase.stop.is_set():
        sid, seq = session_of()
        try:
            reader, writer = await open_conn(kind["port"], True, ["http/1.1"])
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            counter.failed += 1
            await asyncio.sleep(1)
            continue
        try:
            writer.write((f"POST {padded(f'{XHTTP_PATH}/{sid}/{seq}')} HTTP/1.1\r\nHost: {SNI}\r\n"
                          f"Content-Length: {len(body)}\r\n\r\n").encode())
            writer.write(body)
            await writer.drain()
            counter.sent += 1
            head = asyncio.ensure_future(reader.readuntil(b"\r\n"))
            await first(asyncio.shield(head), phase.release.wait())
            if head.done() and not head.exception():
                line = head.result()
                status = line.split(b" ")[1].decode(errors="replace") if b" " in line else "?"
                counter.status[status] = counter.status.get(status, 0) + 1
                counter.answered += 1
            else:
                head.cancel()
                if phase.release.is_set():
                    return
                counter.failed += 1
        except (OSError, ssl.SSLError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            counter.failed += 1
        if not phase.release.is_set():
            writer.transport.abort()
        if not phase.stop.is_set():
            await asyncio.sleep(0.2)


async def run_attack(plan, report):
    kinds, seconds = plan["kinds"], plan["seconds"]
    phase = Phase()
    tasks, stats = [], {}
    slow = plan["slow"] if "slow" in plan["attacks"] else 0
    for k in kinds:
        if k["reach"] == "udp" or not slow:
            continue
        modes = ["raw", "tls"] if k["reach"] == "tls" else ["raw", "trickle"]
        shown = {"raw": "silent", "tls": "TLS, then a byte every 5 s", "trickle": "a byte every 5 s"}
        for i in range(slow):
            st = stats.setdefault(f"slow {k['name']} ({shown[modes[i % 2]]})", Stats())
            tasks.append(slow_slot(k, modes[i % 2], phase, st, i * 3.0 / slow))
    for k in kinds:
        if "grpc" in k["tags"] and "h2" in plan["attacks"]:
            st = stats.setdefault(f"h2 {k['name']}", Stats())
            grpc_path = lambda i: ("POST", f"/{GRPC_SERVICE}/Tun")
            for i in range(plan["h2_conns"]):
                tasks.append(h2_holder(k, 0 if i % 2 == 0 else plan["h2_streams"], phase, st, i * 0.05, grpc_path))
        if "xhttp" in k["tags"] and "h2" in plan["attacks"]:
            st = stats.setdefault(f"h2 {k['name']}", Stats())
            for i in range(plan["h2_conns"]):
                sids = [uuid.uuid4().hex for _ in range(plan["h2_streams"])]
                xhttp_path = lambda j, sids=sids: ("GET", padded(f"{XHTTP_PATH}/{sids[j]}"))
                tasks.append(h2_holder(k, 0 if i % 2 == 0 else plan["h2_streams"], phase, st, i * 0.05, xhttp_path))
        if "xhttp" in k["tags"] and "xhttp" in plan["attacks"]:
            held = [uuid.uuid4().hex for _ in range(plan["xhttp_sessions"])]
            st = stats.setdefault(f"xhttp-get {k['name']}", Stats())
            for sid in held:
                tasks.append(xhttp_get_holder(k, sid, phase, st))
            seqs, orphan = {}, [uuid.uuid4().hex, 0]

            def session_of():
                # Half the uploads go to the held sessions, half to sessions without a download,
                # a new one every 30 uploads.
                if random.random() < 0.5:
                    sid = random.choice(held)
                else:
                    if orphan[1] >= 30:
                        orphan[:] = [uuid.uuid4().hex, 0]
                    orphan[1] += 1
                    sid = orphan[0]
                seqs[sid] = seqs.get(sid, 0) + 1
                return sid, seqs[sid]
            body = os.urandom(999_000)
            counter = PostCounter()
            stats["xhttp-posts"] = counter
            for i in range(plan["xhttp_posts"]):
                tasks.append(xhttp_poster(k, session_of, body, phase, counter, 1 + i * 0.02))
    running = [asyncio.ensure_future(t) for t in tasks]
    loop = asyncio.get_running_loop()
    # SIGTERM (or the end of the attack's time) stops it; SIGUSR1 reports and ends the process,
    # which closes whatever it still holds.
    loop.add_signal_handler(signal.SIGTERM, phase.stop.set)
    loop.add_signal_handler(signal.SIGUSR1, phase.release.set)
    await first(phase.stop.wait(), asyncio.sleep(seconds))
    phase.stop.set()
    await phase.release.wait()
    await asyncio.wait(running, timeout=2)
    out = {}
    for name, st in stats.items():
        out[name] = st.to_json() if isinstance(st, Stats) else {
            "sent": st.sent, "answered": st.answered, "failed": st.failed, "status": st.status}
    with open(report, "w") as f:
        json.dump(out, f)
    os._exit(0)


# ---------------------------------------------------------------------------------------------
# The driver.

def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1])
    out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return out


async def fetch(proxy, target):
    proc = await asyncio.create_subprocess_exec(
        "curl", "-s", "-o", "-", "--max-time", "5", "-x", proxy, f"http://{HOST}:{target}/",
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
    out, _ = await proc.communicate()
    return proc.returncode == 0 and out == BODY


class Legit:
    """Every kind fetched once a second through its listener; results by phase."""
    def __init__(self, kinds, client_mixed, server_mixed):
        self.routes = [(k["name"], f"socks5h://{HOST}:{client_mixed}", k["target"]) for k in kinds]
        self.routes.append(("mixed", f"socks5h://{HOST}:{server_mixed}", kinds[0]["target"]))
        self.phase = "before"
        self.results = {}  # (phase, kind) -> [ok, total]
        self.stop = asyncio.Event()
        self.tasks = []

    async def loop(self, name, proxy, target):
        while not self.stop.is_set():
            began = time.monotonic()
            phase = self.phase
            ok = await fetch(proxy, target)
            r = self.results.setdefault((phase, name), [0, 0])
            r[0] += ok
            r[1] += 1
            await asyncio.sleep(max(0, 1 - (time.monotonic() - began)))

    def start(self):
        self.tasks = [asyncio.ensure_future(self.loop(*r)) for r in self.routes]
        return self.tasks


async def warm_up(routes, limit):
    """Waits until every route serves once (listeners bind and outbounds connect); returns the
    routes that never did."""
    left = {r[0]: r for r in routes}
    end = time.monotonic() + limit
    while left and time.monotonic() < end:
        oks = await asyncio.gather(*(fetch(p, t) for _, p, t in left.values()))
        for name, ok in zip(list(left), oks):
            if ok:
                del left[name]
        if left:
            await asyncio.sleep(1)
    return sorted(left)


def progress(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def spawn_helper(args, logdir, name):
    err = open(os.path.join(logdir, f"{name}.stderr"), "wb")
    p = subprocess.Popen([sys.executable, os.path.abspath(__file__)] + args, stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=err)
    err.close()
    return p


async def drive(core_bin, seconds, rate, slow, tmp, helpers):
    # The server reads certificates only from inside its home.
    server_home = os.path.join(tmp, "server-home")
    os.makedirs(server_home)
    make_certificate(server_home)
    kinds = make_kinds(server_home)
    server_mixed, client_mixed = free_port(), free_port()
    server_profile, client_profile = profiles(kinds, server_mixed)
    helpers.append(spawn_helper(["target", json.dumps([k["target"] for k in kinds])], tmp, "target"))

    server = Core(core_bin, server_home, tmp, "server")
    helpers.append(server)
    server.start(server_profile, server_mixed)
    client = Core(core_bin, os.path.join(tmp, "client-home"), tmp, "client")
    helpers.append(client)
    client.start(client_profile, client_mixed)

    progress("cores started; warming up")
    legit = Legit(kinds, client_mixed, server_mixed)
    try:
        await measure(core_bin, seconds, rate, slow, tmp, helpers, kinds, server, client, legit, server_mixed)
    finally:
        legit.stop.set()
        if legit.tasks:
            await asyncio.wait(legit.tasks, timeout=10)
        for t in legit.tasks:
            t.cancel()


async def measure(core_bin, seconds, rate, slow, tmp, helpers, kinds, server, client, legit, server_mixed):
    settle_limit = int(os.environ.get("LUNVO_SOAK_SETTLE", "40"))
    ceiling_mb = int(os.environ.get("LUNVO_SOAK_CEILING_MB", "4000"))
    never = await warm_up(legit.routes, 30)
    progress(f"warmed up; never served: {never or 'none'}")
    if never:
        progress(f"server core says: {server.tail()}")
        progress(f"client core says: {client.tail()}")
    if len(never) == len(legit.routes):
        raise RuntimeError(f"no legitimate client was ever served (server core: {server.tail()})")
    pid = server.proc.pid
    samples = []  # (seconds since the attack began, phase, status)

    def sample(t0, phase):
        if not server.alive():
            raise RuntimeError(f"the server core ended with {server.proc.returncode} ({server.tail()})")
        s = proc_status(pid)
        samples.append((time.monotonic() - t0, phase, s))
        return s

    # The start: after the warm-up, with the client core's connections to the servers open.
    t0 = time.monotonic()
    loops = legit.start()
    for _ in range(5):
        start = sample(t0, "before")
        await asyncio.sleep(1)
    start = sample(t0, "before")

    chosen = set(os.environ.get("LUNVO_SOAK_ATTACKS", ",".join(ATTACKS)).split(","))
    if not chosen <= set(ATTACKS):
        raise RuntimeError(f"LUNVO_SOAK_ATTACKS: unknown attack in {sorted(chosen)} (known: {','.join(ATTACKS)})")
    parts = {"xhttp": "XHTTP download holders and uploads", "h2": "HTTP/2 and gRPC holders",
             "flood": f"{rate} forged Initials/s at TUIC", "slow": f"{slow} slow connections per TCP listener"}
    print(f"attack: {seconds} s; " + "; ".join(parts[a] for a in ATTACKS if a in chosen), flush=True)
    plan = {"kinds": [{**k, "tags": sorted(k["tags"])} for k in kinds], "seconds": seconds, "slow": slow,
            "h2_conns": 40, "h2_streams": 100, "xhttp_sessions": 10, "xhttp_posts": 300, "attacks": sorted(chosen)}
    plan["kinds"].append({"name": "mixed", "port": server_mixed, "reach": "tcp", "tags": []})
    attack_report, flood_report = os.path.join(tmp, "attack.json"), os.path.join(tmp, "flood.json")
    tuic = next(k for k in kinds if k["name"] == "tuic")
    attackers = []
    if chosen - {"flood"}:
        attackers.append(spawn_helper(["attack", json.dumps(plan), attack_report], tmp, "attack"))
    if "flood" in chosen:
        attackers.append(spawn_helper(["flood", str(tuic["port"]), str(rate), str(seconds), "64", flood_report],
                                      tmp, "flood"))
    helpers.extend(attackers)
    legit.phase = "attack"
    attack_began = time.monotonic()
    stopped_early = None
    while time.monotonic() - attack_began < seconds:
        s = sample(t0, "attack")
        if any(a.poll() not in (None, 0) for a in attackers):
            break
        if s["VmRSS"] > ceiling_mb * 1024:
            stopped_early = time.monotonic() - attack_began
            break
        await asyncio.sleep(1)
    # The attackers stop: no new connection, no byte more, but every connection they hold stays
    # open; what the server has not cut by the end of the settling time is still held then.
    for a in attackers:
        if a.poll() is None:
            a.terminate()
    flooder = next((a for a in attackers if a.args[2] == "flood"), None)
    if flooder:
        try:
            flooder.wait(10)
        except subprocess.TimeoutExpired:
            flooder.kill()
    for a in attackers:
        if a.poll() not in (None, 0):
            raise RuntimeError(f"an attacker failed with {a.returncode}")
    attack_ended = time.monotonic()
    progress("attack over; settling")
    legit.phase = "after"
    # The whole settling time is sampled: when the descriptors are back, and how much of the
    # memory is given back by its end (what the attack left behind outlives its sockets).
    settled = None
    while time.monotonic() - attack_ended < settle_limit:
        s = sample(t0, "after")
        if s["fds"] <= start["fds"] and settled is None:
            settled = time.monotonic() - attack_ended
        await asyncio.sleep(1)
    held = sample(t0, "after")
    # Then the holders close what they still hold, and report.
    holder = next((a for a in attackers if a.args[2] == "attack"), None)
    if holder:
        holder.send_signal(signal.SIGUSR1)
        try:
            holder.wait(10)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()
        if holder.returncode != 0:
            raise RuntimeError(f"an attacker failed with {holder.returncode}")
    legit.stop.set()
    await asyncio.wait(loops, timeout=10)
    closed = proc_status(pid)

    def load(path):
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None
    attack, flood = load(attack_report), load(flood_report)
    report(seconds, samples, start, settled, settle_limit, stopped_early, legit, never, attack, flood, held, closed)
    server.stop()
    client.stop()


def report(seconds, samples, start, settled, settle_limit, stopped_early, legit, never, attack, flood, held, closed):
    mib = lambda kib: f"{kib / 1024:.0f} MiB"
    during = [s for _, p, s in samples if p == "attack"]
    attack_t = next((t for t, p, _ in samples if p == "attack"), 0)
    last = samples[-1][2]
    peak_fd = max(s["fds"] for _, _, s in samples)
    peak_rss_at = max(samples, key=lambda x: x[2]["VmRSS"])
    print("")
    if stopped_early is not None:
        print(f"the attack was stopped after {stopped_early:.0f} s: resident memory passed LUNVO_SOAK_CEILING_MB")
    if flood:
        print(f"forged Initials: {flood['sent']} in {flood['seconds']:.1f} s ({flood['sent'] / flood['seconds']:.0f}/s); "
              f"the TUIC listener answered with {flood['answered']} datagrams ({flood['answered_bytes'] / 1e6:.1f} MB)")
    if attack:
        for name, st in sorted(attack.items()):
            if "sent" in st:
                print(f"{name}: {st['sent']} uploads sent, {st['answered']} answered {st['status']}, "
                      f"{st['failed']} failed")
            else:
                age = f", median age when cut {st['median_age']:.1f} s" if st["median_age"] is not None else ""
                print(f"{name}: {st['opened']} connections, {st['cut']} ended by the server{age}, "
                      f"{st['failed']} refused")
    print("")
    ended = next((t for t, p, _ in samples if p == "after"), samples[-1][0])
    print(f"server core resident memory: start {mib(start['VmRSS'])}, peak {mib(last['VmHWM'])} (VmHWM; "
          f"sampled peak {mib(peak_rss_at[2]['VmRSS'])} {peak_rss_at[0] - attack_t:.0f} s after the attack began), "
          f"{mib(last['VmRSS'])} {samples[-1][0] - ended:.0f} s after it; aim: peak under 300 MiB")
    print(f"server core descriptors: start {start['fds']}, peak {peak_fd} (during the attack up to "
          f"{max((s['fds'] for s in during), default=0)}), {held['fds']} at the end of the settling time "
          + (f"(back to the start {settled:.0f} s after the attack stopped)" if settled is not None
             else f"(not back to the start within {settle_limit} s of the attack stopping)")
          + f", {closed['fds']} once the attackers closed what they still held")
    print("legitimate fetches (served/tried) before, during and after the attack:")
    names = [r[0] for r in legit.routes]
    totals = {}
    for n in names:
        row = []
        for phase in ("before", "attack", "after"):
            ok, total = legit.results.get((phase, n), [0, 0])
            t = totals.setdefault(phase, [0, 0])
            t[0] += ok
            t[1] += total
            row.append(f"{ok}/{total}")
        rate = legit.results.get(("attack", n), [0, 0])
        pct = f"{100 * rate[0] / rate[1]:.0f}%" if rate[1] else "-"
        note = "  (never served before the attack)" if n in never else ""
        print(f"  {n:12} {row[0]:>7} {row[1]:>7} {row[2]:>7}   {pct:>4} during the attack{note}")
    a = totals.get("attack", [0, 0])
    print(f"  {'all':12} {'/'.join(map(str, totals.get('before', [0, 0]))):>7} {'/'.join(map(str, a)):>7} "
          f"{'/'.join(map(str, totals.get('after', [0, 0]))):>7}   "
          f"{(100 * a[0] / a[1]) if a[1] else 0:.0f}% during the attack")
    print(f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "target":
        watch_parent()
        raise_nofile()
        asyncio.run(http_target(json.loads(sys.argv[2])))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "attack":
        watch_parent()
        raise_nofile()
        asyncio.run(run_attack(json.loads(sys.argv[2]), sys.argv[3]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "flood":
        watch_parent()
        port, rate, seconds, sources, report_path = sys.argv[2:7]
        run_flood(int(port), int(rate), float(seconds), int(sources), report_path)
        os._exit(0)
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    core_bin = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    rate = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    slow = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    raise_nofile()
    tmp = tempfile.mkdtemp(prefix="lunvo-soak-")
    helpers = []

    def clean(*_):
        for h in reversed(helpers):
            try:
                if isinstance(h, Core):
                    if h.alive():
                        h.proc.kill()
                        h.proc.wait()
                elif h.poll() is None:
                    h.kill()
                    h.wait()
            except OSError:
                pass
        shutil.rmtree(tmp, ignore_errors=True)

    def on_signal(sig, _):
        clean()
        sys.exit(128 + sig)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    code = 0
    try:
        asyncio.run(drive(os.path.abspath(core_bin), seconds, rate, slow, tmp, helpers))
    except Exception as e:  # the run broke: say why, with the helpers' own words
        if not isinstance(e, (RuntimeError, subprocess.CalledProcessError, OSError)):
            import traceback
            traceback.print_exc()
        print(f"soak: {e}", file=sys.stderr)
        for name in ("attack", "flood", "target"):
            path = os.path.join(tmp, f"{name}.stderr")
            if os.path.exists(path) and os.path.getsize(path):
                print(f"--- {name} ---\n{open(path, errors='replace').read()[-2000:]}", file=sys.stderr)
        code = 1
    finally:
        clean()
    sys.exit(code)


if __name__ == "__main__":
    main()
