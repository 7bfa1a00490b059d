#!/usr/bin/env python3
"""Independent VMess computations for the codec tests, written from the wire format with
python3-cryptography and hashlib. Reads a JSON request (hex fields) and writes a JSON answer."""
import hashlib, hmac, json, os, struct, sys, zlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

H = bytes.fromhex

class ChainHash:
    """HMAC whose hash function is the previous link (SHA-256 at the bottom)."""
    def __init__(self, keys):
        self.keys = keys
    def digest(self, level, msg):
        if level == 0:
            return hashlib.sha256(msg).digest()
        key = self.keys[level - 1]
        if len(key) > 64:
            key = self.digest(level - 1, key)
        key = key.ljust(64, b"\0")
        inner = self.digest(level - 1, bytes(k ^ 0x36 for k in key) + msg)
        return self.digest(level - 1, bytes(k ^ 0x5C for k in key) + inner)

def kdf(key, *path):
    keys = [b"VMess AEAD KDF"] + list(path)
    return ChainHash(keys).digest(len(keys), key)

def aes_ecb(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()

def cfb(key, iv, data, enc):
    c = Cipher(algorithms.AES(key), modes.CFB(iv))
    x = c.encryptor() if enc else c.decryptor()
    return x.update(data) + x.finalize()

class Shake:
    def __init__(self, seed):
        self.seed, self.pos = seed, 0
    def next16(self):
        out = hashlib.shake_128(self.seed).digest(self.pos + 2)[self.pos:]
        self.pos += 2
        return struct.unpack(">H", out)[0]

def body_aead(security, key):
    if security == "aes-128-gcm":
        return AESGCM(key)
    k = hashlib.md5(key).digest()
    return ChaCha20Poly1305(k + hashlib.md5(k).digest())

def chunk_nonce(iv, n):
    return struct.pack(">H", n) + iv[2:12]

def is_aead(security):
    return security in ("aes-128-gcm", "chacha20-poly1305")

class Framing:
    """One direction's chunk framing: FNV-1a in front (aes-128-cfb), an AEAD tag behind, or
    nothing; the length plain, masked with SHAKE128 or sealed by its own AEAD ("auth_len")."""
    def __init__(self, security, option, key, iv):
        self.iv = iv
        self.masking = option & 4
        self.aead = body_aead(security, key) if is_aead(security) else None
        self.padding = bool(self.masking and (option & 8) and self.aead)
        self.len_aead = body_aead(security, kdf(key, b"auth_len")[:16]) if (self.aead and option & 0x10) else None
        self.fnv = security == "aes-128-cfb"
        self.overhead = 16 if self.aead else (4 if self.fnv else 0)
        self.shake = Shake(iv)
        self.n = self.nl = 0
    def length_bytes(self):
        return 18 if self.len_aead else 2
    def pad(self):
        return self.shake.next16() % 64 if self.padding else 0
    def enc_len(self, size):
        if self.len_aead:
            out = self.len_aead.encrypt(chunk_nonce(self.iv, self.nl), struct.pack(">H", size - 16), None)
            self.nl += 1
            return out
        return struct.pack(">H", size ^ self.shake.next16() if self.masking else size)
    def dec_len(self, b):
        if self.len_aead:
            v = struct.unpack(">H", self.len_aead.decrypt(chunk_nonce(self.iv, self.nl), b, None))[0] + 16
            self.nl += 1
            return v
        v = struct.unpack(">H", b)[0]
        return v ^ self.shake.next16() if self.masking else v
    def seal(self, p):
        if self.aead:
            out = self.aead.encrypt(chunk_nonce(self.iv, self.n), p, None)
            self.n += 1
            return out
        if self.fnv:
            return struct.pack(">I", fnv1a(p)) + p
        return p
    def open(self, c):
        if self.aead:
            out = self.aead.decrypt(chunk_nonce(self.iv, self.n), c, None)
            self.n += 1
            return out
        if self.fnv:
            assert struct.unpack(">I", c[:4])[0] == fnv1a(c[4:]), "FNV-1a mismatch"
            return c[4:]
        return c

def fnv1a(b):
    h = 0x811C9DC5
    for x in b:
        h = ((h ^ x) * 0x01000193) & 0xFFFFFFFF
    return h

def decode_body(security, option, key, iv, wire):
    if security == "aes-128-cfb":
        wire = cfb(key, iv, wire, False)
    if not option & 1:
        return [wire.hex()]
    f = Framing(security, option, key, iv)
    out, pos = [], 0
    while pos < len(wire):
        pad = f.pad()
        size = f.dec_len(wire[pos:pos + f.length_bytes()])
        pos += f.length_bytes()
        chunk = wire[pos:pos + size]
        pos += size
        out.append(f.open(chunk[:size - pad]).hex())
    return out

def encode_body(security, option, key, iv, payloads):
    f = Framing(security, option, key, iv)
    wire = b""
    for p in payloads:
        pad = f.pad()
        sealed = f.seal(p)
        wire += f.enc_len(len(sealed) + pad) + sealed + os.urandom(pad)
    return wire

def main():
    req = json.load(open(sys.argv[1]))
    uuid = H(req["uuid"])
    cmd_key = hashlib.md5(uuid + b"c48619fe-8f02-49e0-b9e9-edf763e17e21").digest()
    out = {"cmd_key": cmd_key.hex()}
    plain = H(req["header_plain"])
    wire = H(req["header_wire"])
    if req["alter_id"] == 0:
        t = struct.pack(">q", req["time"]) + H(req["auth_rand"])
        t += struct.pack(">I", zlib.crc32(t))
        auth = aes_ecb(kdf(cmd_key, b"AES Auth ID Encryption")[:16], t)
        nonce = H(req["conn_nonce"])
        a = lambda *p: kdf(cmd_key, *p)
        lk, ln = a(b"VMess Header AEAD Key_Length", auth, nonce)[:16], a(b"VMess Header AEAD Nonce_Length", auth, nonce)[:12]
        hk, hn = a(b"VMess Header AEAD Key", auth, nonce)[:16], a(b"VMess Header AEAD Nonce", auth, nonce)[:12]
        sealed = auth + AESGCM(lk).encrypt(ln, struct.pack(">H", len(plain)), auth) + nonce + AESGCM(hk).encrypt(hn, plain, auth)
        out["auth_id"] = auth.hex()
        out["sealed_header"] = sealed.hex()
        resp_key, resp_iv = hashlib.sha256(H(req["body_key"])).digest()[:16], hashlib.sha256(H(req["body_iv"])).digest()[:16]
    else:
        auth = wire[:16]
        for d in range(-30, 31):
            ts = struct.pack(">q", req["time"] + d)
            if hmac.new(uuid, ts, "md5").digest() == auth:
                out["legacy_plain"] = cfb(cmd_key, hashlib.md5(ts * 4).digest(), wire[16:], False).hex()
                break
        resp_key, resp_iv = hashlib.md5(H(req["body_key"])).digest(), hashlib.md5(H(req["body_iv"])).digest()
    out["shake"] = hashlib.shake_128(H(req["body_iv"])).digest(400).hex()
    out["request_payloads"] = decode_body(req["security"], req["option"], H(req["body_key"]), H(req["body_iv"]), H(req["request_body"]))
    # The server's answer: header (V, opt, cmd, cmd length) and the body chunks.
    head = bytes([int(req["resp_auth"]), 0, 0, 0])
    if req["alter_id"] == 0:
        lk, ln = kdf(resp_key, b"AEAD Resp Header Len Key")[:16], kdf(resp_iv, b"AEAD Resp Header Len IV")[:12]
        hk, hn = kdf(resp_key, b"AEAD Resp Header Key")[:16], kdf(resp_iv, b"AEAD Resp Header IV")[:12]
        rwire = AESGCM(lk).encrypt(ln, struct.pack(">H", len(head)), None) + AESGCM(hk).encrypt(hn, head, None)
    else:
        rwire = cfb(resp_key, resp_iv, head, True)
    payloads = [H(p) for p in req["response_payloads"]]
    if req["option"] & 1:
        rbody = encode_body(req["security"], req["option"], resp_key, resp_iv, payloads)
    else:
        rbody = b"".join(payloads)
    if req["security"] == "aes-128-cfb":
        # One AES-128-CFB stream: after the legacy header's answer, or fresh after the AEAD one.
        if req["alter_id"] == 0:
            rbody = cfb(resp_key, resp_iv, rbody, True)
        else:
            rwire = cfb(resp_key, resp_iv, head + rbody, True)
            rbody = b""
    rwire += rbody
    out["response_wire"] = rwire.hex()
    json.dump(out, open(sys.argv[2], "w"))

main()
