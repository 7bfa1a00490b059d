#!/usr/bin/python3
# A DNS client for the server tests (stands in for dig, which is not installed):
#   dig.py <ip> <port> udp|tcp <name> <type> <id>
# prints the reply as JSON: {"id", "rcode", "tc", "aa", "question", "answers": [[name, type, ttl, rdata]...]}
import json
import sys

from dnslib import DNSRecord, QTYPE, RCODE

ip, port, proto, name, qtype, qid = sys.argv[1:7]
q = DNSRecord.question(name, qtype)
q.header.id = int(qid)
raw = q.send(ip, int(port), tcp=(proto == "tcp"), timeout=5)
r = DNSRecord.parse(raw)
print(json.dumps({
    "id": r.header.id,
    "rcode": RCODE.get(r.header.rcode),
    "tc": r.header.tc,
    "aa": r.header.aa,
    "question": [str(x.qname) for x in r.questions],
    "answers": [[str(a.rname), QTYPE.get(a.rtype), a.ttl, str(a.rdata)] for a in r.rr],
}))
