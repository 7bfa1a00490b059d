#!/usr/bin/env python3
"""A grpcio peer speaking the gRPC tunnel's service: bidirectional streams of a message whose
field 1 holds the bytes. "server SERVICE PORT": echoes every message on 127.0.0.1:PORT. "client PORT N
SERVICE": sends N messages to our server and checks each echo; exit status 0 when all matched.
"server SERVICE PORT CERT KEY" serves over TLS with that certificate chain and key (PEM files)."""
import sys
import threading
from concurrent import futures

import grpc


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([(n & 0x7F) | 0x80])
        n >>= 7
    return out + bytes([n])


def encode(data):
    return b"\x0a" + varint(len(data)) + data


def decode(msg):
    if not msg:
        return b""
    assert msg[0] == 0x0A, msg[:1]
    n, shift, i = 0, 0, 1
    while True:
        b = msg[i]
        n |= (b & 0x7F) << shift
        i += 1
        shift += 7
        if not b & 0x80:
            break
    return msg[i:i + n]


def serve(service, port, cert=None, key=None):
    def tun(request_iterator, context):
        for data in request_iterator:
            yield data

    handler = grpc.method_handlers_generic_handler(
        service, {"Tun": grpc.stream_stream_rpc_method_handler(tun, request_deserializer=decode, response_serializer=encode)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((handler,))
    if cert:
        with open(cert, "rb") as c, open(key, "rb") as k:
            creds = grpc.ssl_server_credentials([(k.read(), c.read())])
        server.add_secure_port("127.0.0.1:%d" % port, creds)
    else:
        server.add_insecure_port("127.0.0.1:%d" % port)
    server.start()
    server.wait_for_termination(timeout=120)


def client(port, n, service):
    channel = grpc.insecure_channel("127.0.0.1:%d" % port)
    call = channel.stream_stream("/%s/Tun" % service, request_serializer=encode, response_deserializer=decode)
    sent = [bytes([i % 251]) * (1 + i * 997 % 20000) for i in range(n)]
    total = sum(len(s) for s in sent)
    echoed = threading.Event()

    # The request ends only once every echo arrived: the tunnel ends its response without a gRPC
    # status, and grpcio then drops the messages it holds that were not read yet.
    def requests():
        yield from sent
        echoed.wait(30)

    got = []
    have = 0
    try:
        for data in call(requests(), timeout=30):
            got.append(data)
            have += len(data)
            if have >= total:
                echoed.set()
    except grpc.RpcError:
        pass  # the end of the response, without a gRPC status
    echoed.set()
    ok = b"".join(got) == b"".join(sent)
    print("ok" if ok else "mismatch %d/%d" % (len(b"".join(got)), len(b"".join(sent))), flush=True)
    sys.exit(0 if ok else 1)


if sys.argv[1] == "server":
    serve(sys.argv[2], int(sys.argv[3]), *sys.argv[4:6])
else:
    client(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
