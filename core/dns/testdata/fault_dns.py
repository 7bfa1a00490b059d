#!/usr/bin/python3
# A DNS server that misbehaves on purpose, for the upstream clients' tests. Listens on
# 127.0.0.1:<port> over UDP and TCP. By query name:
#   tc.example        UDP: empty reply with the truncated flag; TCP: A 5.6.7.8
#   foreign.example   UDP: a reply with another id first, then the real one (A 9.9.9.9);
#                     TCP: only the reply with another id
#   servfail.example  SERVFAIL        refused.example  REFUSED
#   silent.example    never answered  anything else    A 1.1.1.1
import socket
import socketserver
import sys
import threading

from dnslib import A, DNSRecord, QTYPE, RCODE, RR


def answer(data, tcp):
    q = DNSRecord.parse(data)
    name = str(q.q.qname).rstrip(".").lower()
    r = q.reply()
    if name == "silent.example":
        return []
    if name == "tc.example" and not tcp:
        r.header.tc = 1
        return [r.pack()]
    if name == "foreign.example":
        wrong = q.reply()
        wrong.header.id = (q.header.id + 1) % 65536
        wrong.add_answer(RR(q.q.qname, QTYPE.A, rdata=A("6.6.6.6"), ttl=60))
        if tcp:
            return [wrong.pack()]
        r.add_answer(RR(q.q.qname, QTYPE.A, rdata=A("9.9.9.9"), ttl=60))
        return [wrong.pack(), r.pack()]
    if name == "servfail.example":
        r.header.rcode = RCODE.SERVFAIL
        return [r.pack()]
    if name == "refused.example":
        r.header.rcode = RCODE.REFUSED
        return [r.pack()]
    ip = "5.6.7.8" if name == "tc.example" else "1.1.1.1"
    r.add_answer(RR(q.q.qname, QTYPE.A, rdata=A(ip), ttl=60))
    return [r.pack()]


class UDP(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        for out in answer(data, False):
            sock.sendto(out, self.client_address)


class TCP(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            head = self.request.recv(2)
            if len(head) < 2:
                return
            n = int.from_bytes(head, "big")
            data = b""
            while len(data) < n:
                chunk = self.request.recv(n - len(data))
                if not chunk:
                    return
                data += chunk
            for out in answer(data, True):
                self.request.sendall(len(out).to_bytes(2, "big") + out)


class ThreadingUDP(socketserver.ThreadingMixIn, socketserver.UDPServer):
    allow_reuse_address = True


class ThreadingTCP(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


port = int(sys.argv[1])
udp = ThreadingUDP(("127.0.0.1", port), UDP)
tcp = ThreadingTCP(("127.0.0.1", port), TCP)
threading.Thread(target=udp.serve_forever, daemon=True).start()
tcp.serve_forever()
