#!/usr/bin/python3
"""Writes a zip or tar.gz archive for tests: make_archive.py zip|tgz out name=content ...

A name ending in "/" is a folder; "name->target" is a symbolic link; "name@N" is a file of N
zero bytes, compressed (deflate) and written in pieces, so archives that unpack to far more than
they hold are quick to make. "gz out name=content" (or "gz out name@N") writes one gzip stream
whose header carries name.
"""
import gzip
import io
import sys
import tarfile
import zipfile

CHUNK = 1 << 20


def zeros(it):
    """The size of a "name@N" item, else None."""
    if "=" in it or "@" not in it:
        return None
    return int(it.rpartition("@")[2])


def write_zeros(f, n):
    while n > 0:
        step = min(n, CHUNK)
        f.write(bytes(step))
        n -= step


class Zeros(io.RawIOBase):
    def __init__(self, n):
        self.left = n

    def readable(self):
        return True

    def readinto(self, b):
        step = min(len(b), self.left)
        b[:step] = bytes(step)
        self.left -= step
        return step


kind, out, items = sys.argv[1], sys.argv[2], sys.argv[3:]
if kind == "gz":
    n = zeros(items[0])
    name, _, content = items[0].rpartition("@") if n is not None else items[0].partition("=")
    with open(out, "wb") as f:
        with gzip.GzipFile(filename=name, mode="wb", fileobj=f) as g:
            if n is not None:
                write_zeros(g, n)
            else:
                g.write(content.encode())
elif kind == "zip":
    with zipfile.ZipFile(out, "w") as z:
        for it in items:
            name, _, content = it.partition("=")
            n = zeros(it)
            if n is not None:
                info = zipfile.ZipInfo(it.rpartition("@")[0])
                info.external_attr = (0o100640 << 16)
                info.compress_type = zipfile.ZIP_DEFLATED
                with z.open(info, "w") as w:
                    write_zeros(w, n)
            elif "->" in name:
                name, target = name.split("->")
                info = zipfile.ZipInfo(name)
                info.external_attr = (0o120777 << 16)
                z.writestr(info, target)
            elif name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name), "")
            else:
                info = zipfile.ZipInfo(name)
                info.external_attr = (0o100640 << 16)
                z.writestr(info, content)
else:
    with tarfile.open(out, "w:gz") as t:
        for it in items:
            name, _, content = it.partition("=")
            n = zeros(it)
            if n is not None:
                info = tarfile.TarInfo(it.rpartition("@")[0])
                info.size = n
                info.mode = 0o640
                t.addfile(info, io.BufferedReader(Zeros(n), CHUNK))
                continue
            info = tarfile.TarInfo(name.rstrip("/") if name.endswith("/") else name)
            if "->" in name:
                info.name, info.linkname = name.split("->")
                info.type = tarfile.SYMTYPE
                t.addfile(info)
            elif name.endswith("/"):
                info.type = tarfile.DIRTYPE
                info.mode = 0o750
                t.addfile(info)
            else:
                data = content.encode()
                info.size = len(data)
                info.mode = 0o640
                t.addfile(info, io.BytesIO(data))
