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

def decode_body(security, option, key, iv, wire):
    if not option & 1:
        return [wire.hex()]
    masking, padding = option & 4, (option & 4) and (option & 8)
    aead = body_aead(security, key) if security in ("aes-128-gcm", "chacha20-poly1305") else None
    shake = Shake(iv)
    out, pos, n = [], 0, 0
    while pos < len(wire):
        pad = shake.next16() % 64 if (aead and padding) else 0
        size = struct.unpack(">H", wire[pos:pos + 2])[0]
        if masking:
            size ^= shake.next16()
        pos += 2
        chunk = wire[pos:pos + size]
        pos += size
        if aead:
            out.append(aead.decrypt(chunk_nonce(iv, n), chunk[:size - pad], None).hex())
            n += 1
        else:
            out.append(chunk.hex())
    return out

def encode_body(security, option, key, iv, payloads):
    masking, padding = option & 4, (option & 4) and (option & 8)
    aead = body_aead(security, key) if security in ("aes-128-gcm", "chacha20-poly1305") else None
    shake = Shake(iv)
    wire = b""
    for i, p in enumerate(payloads):
        pad = shake.next16() % 64 if (aead and padding) else 0
        sealed = aead.encrypt(chunk_nonce(iv, i), p, None) if aead else p
        size = len(sealed) + pad
        field = size ^ shake.next16() if masking else size
        wire += struct.pack(">H", field) + sealed + os.urandom(pad)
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
        rwire += encode_body(req["security"], req["option"], resp_key, resp_iv, payloads)
    else:
        rwire += b"".join(payloads)
    out["response_wire"] = rwire.hex()
    json.dump(out, open(sys.argv[2], "w"))

main()
