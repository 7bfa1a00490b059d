#!/usr/bin/env python3
"""Reads a ".lvlog" file with the private key, as the support team's tooling does.

Usage: lvlog_decrypt.py PRIVATE_KEY_PEM LOG_FILE
Prints one line per record: "<header number>\t<plain text with newlines as \\n>".
Exits non-zero when a header or record does not decrypt.
"""
import base64
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main():
    with open(sys.argv[1], "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    aes = None
    header = 0
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    if not data.endswith(b"\n") or b"\r" in data:
        sys.exit("bad line endings")
    for line in data.decode("utf-8").split("\n")[:-1]:
        if line.startswith("LVLOG1|"):
            wrapped = base64.b64decode(line[len("LVLOG1|"):], validate=True)
            run_key = key.decrypt(
                wrapped,
                padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None),
            )
            if len(run_key) != 32:
                sys.exit("run key is not 32 bytes")
            aes = AESGCM(run_key)
            header += 1
            continue
        if aes is None:
            sys.exit("record before any header")
        nonce_b64, sealed_b64 = line.split(":")
        nonce = base64.b64decode(nonce_b64, validate=True)
        if len(nonce) != 12:
            sys.exit("nonce is not 12 bytes")
        plain = aes.decrypt(nonce, base64.b64decode(sealed_b64, validate=True), None)
        print("%d\t%s" % (header, plain.decode("utf-8").replace("\n", "\\n")))


if __name__ == "__main__":
    main()
