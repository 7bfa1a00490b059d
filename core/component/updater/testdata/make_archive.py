#!/usr/bin/python3
"""Writes a zip or tar.gz archive for tests: make_archive.py zip|tgz out name=content ...

A name ending in "/" is a folder; "name->target" is a symbolic link. "gz out name=content"
writes one gzip stream whose header carries name.
"""
import gzip
import io
import sys
import tarfile
import zipfile

kind, out, items = sys.argv[1], sys.argv[2], sys.argv[3:]
if kind == "gz":
    name, _, content = items[0].partition("=")
    with open(out, "wb") as f:
        with gzip.GzipFile(filename=name, mode="wb", fileobj=f) as g:
            g.write(content.encode())
elif kind == "zip":
    with zipfile.ZipFile(out, "w") as z:
        for it in items:
            name, _, content = it.partition("=")
            if "->" in name:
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
