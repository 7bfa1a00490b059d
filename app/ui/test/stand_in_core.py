#!/usr/bin/env python3
# Stands in for LunvoCore in the window tests: dials the application's control socket (its one
# argument), answers every request the start-up makes with a plausible reply and ends when the
# application closes the connection.
import json
import socket
import sys

REPLIES = {
    "getIsInit": False,
    "initTarvo": True,
    "setState": True,
    "updateConfig": "",
    "validateConfig": "",
    "getProxies": json.dumps({"GLOBAL": {"name": "GLOBAL", "type": "Selector", "now": "DIRECT",
                                         "all": ["DIRECT"]},
                              "DIRECT": {"name": "DIRECT", "type": "Direct"}}),
    "startListener": True,
    "stopListener": True,
    "getTraffic": json.dumps({"up": 0, "down": 0}),
    "getTotalTraffic": json.dumps({"up": 0, "down": 0}),
    "getExternalProviders": "[]",
    "getMemory": "0",
    "shutdown": True,
}

conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
conn.connect(sys.argv[1])
reader = conn.makefile("rb")
for line in reader:
    try:
        action = json.loads(line)
    except ValueError:
        continue
    method = action.get("method")
    if method not in REPLIES:
        continue  # a notice (forceGc, startLog, resetTraffic...): no reply
    reply = {"id": action.get("id"), "method": method, "data": REPLIES[method]}
    conn.sendall((json.dumps(reply) + "\n").encode())
