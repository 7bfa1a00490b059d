#!/usr/bin/env python3
"""Subscription server for tests, on 127.0.0.1 and an ephemeral port (printed first).

  /sub        a profile with "subscription-userinfo" and a UTF-8 file name, no ETag
  /sub-etag   the same with an ETag
  /bad        a profile the fake validator rejects
  /big        a body of 64 KiB (over a small limit)
  /dup        "subscription-userinfo" twice
  /redirect   302 to /sub;  /https-to-http is not served here
  /echo       the request headers as JSON
  /ip/<n>     an IP-check answer; /ip/fail answers 500
  anything else: 404
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROFILE = "proxies: []\nrules: []\n# 配置\n".encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self, status, data, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        info = ("subscription-userinfo", "upload=1024; download=2048; total=10737418240; expire=1700000000")
        name = ("Content-Disposition", "attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA.yaml")
        if self.path == "/sub":
            self.body(200, PROFILE, [info, name])
        elif self.path == "/sub-etag":
            self.body(200, PROFILE, [info, ("ETag", '"v1"')])
        elif self.path == "/bad":
            self.body(200, b"bad: [", [])
        elif self.path == "/big":
            self.body(200, b"x" * 65536, [])
        elif self.path == "/dup":
            self.body(200, PROFILE, [info, ("subscription-userinfo", "upload=5")])
        elif self.path == "/redirect":
            self.body(302, b"", [("Location", "/sub")])
        elif self.path == "/echo":
            self.body(200, json.dumps({k.lower(): v for k, v in self.headers.items()}).encode(), [])
        elif self.path == "/ip/fail":
            self.body(500, b"{}", [])
        elif self.path.startswith("/ip/"):
            self.body(200, json.dumps({"ip": "203.0.113.7", "country_code": self.path[4:]}).encode(), [])
        else:
            self.body(404, b"not found", [])


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
