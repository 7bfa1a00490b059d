#!/usr/bin/python3
# An HTTP server that breaks its promise: every GET is answered 200 with a Content-Length of
# the whole file but only the first half of the bytes, then the connection closes.
#   short_body_server.py <port> <file>
import socket
import sys

port, path = int(sys.argv[1]), sys.argv[2]
with open(path, 'rb') as f:
    body = f.read()
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', port))
srv.listen(16)
while True:
    conn, _ = srv.accept()
    conn.settimeout(10)
    try:
        head = b''
        while b'\r\n\r\n' not in head:
            chunk = conn.recv(4096)
            if not chunk:
                break
            head += chunk
        if b'\r\n\r\n' in head:
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n'
                         b'Content-Length: %d\r\n\r\n' % len(body) + body[:len(body) // 2])
    except OSError:
        pass
    finally:
        conn.close()
