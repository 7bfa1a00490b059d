#!/usr/bin/env python3
# Stands in for LunvoCore in the window tests: dials the application's control socket (its one
# argument), answers every request with a canned reply and ends when the application closes
# the connection.
#
# Canned data: every *.json file of the folder core_data/ beside this script (where the script
# really is, also when it runs through a link), or of the folder in LUNVO_STAND_IN_DATA, is an
# object with
#   "replies": {method: data}   merged over the built-in replies (later files win);
#   "pushes": [{"after_ms": N, "every_ms": M, "message": {"type": ..., "data": ...}}]
#             messages the core pushes on its own, first after N ms, then every M ms (0: once);
#   "delays": {proxy name: ms}   what "asyncTestDelay" answers for that node (-1, a failed
#             test, for any other), after "delay_reply_ms" (default 0) milliseconds.
# With LUNVO_STAND_IN_LOG set, every message received is appended to that file as one JSON
# line {"method", "data"}, so that a test can see what reached the core.
# LUNVO_STAND_IN_CONNECTIONS=N: "getConnections" answers N live connections that change with
# every call (bytes grow, about one in twenty closes and a new one opens), as a busy core's do.
import datetime
import glob
import json
import os
import random
import socket
import sys
import threading
import time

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
PUSHES = []
DELAYS = {}
DELAY_REPLY_MS = 0

# The script runs through a link named LunvoCore beside the application: its folder is the
# link target's.
data_dir = os.environ.get("LUNVO_STAND_IN_DATA") or os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                                                  "core_data")
for path in sorted(glob.glob(os.path.join(data_dir, "*.json"))):
    with open(path, encoding="utf-8") as f:
        canned = json.load(f)
    REPLIES.update(canned.get("replies", {}))
    PUSHES.extend(canned.get("pushes", []))
    DELAYS.update(canned.get("delays", {}))
    DELAY_REPLY_MS = canned.get("delay_reply_ms", DELAY_REPLY_MS)
log_path = os.environ.get("LUNVO_STAND_IN_LOG")


class LiveConnections:
    def __init__(self, count):
        self.rng = random.Random(49)
        self.next_id = 0
        self.live = [self.opened() for _ in range(count)]

    def opened(self):
        self.next_id += 1
        n = self.next_id
        start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=self.rng.randrange(600))
        return {"id": "live-%d" % n, "upload": 0, "download": 0,
                "start": start.isoformat(timespec="milliseconds").replace("+00:00", "Z"),
                "metadata": {"uid": 1000, "network": "tcp" if n % 7 else "udp", "sourceIP": "127.0.0.1",
                             "sourcePort": str(40000 + n % 20000), "destinationIP": "10.%d.%d.%d" % (n % 200, n % 250, n % 99),
                             "destinationPort": "443", "host": "host%d.example.com" % n if n % 5 else "",
                             "process": ("curl", "firefox", "git", "")[n % 4], "remoteDestination": ""},
                "chains": ["HK%02d" % (n % 12), "Proxy"]}

    def reply(self):
        for i, c in enumerate(self.live):
            if self.rng.random() < 0.05:
                self.live[i] = self.opened()
            elif self.rng.random() < 0.3:
                c["upload"] += self.rng.randrange(5000)
                c["download"] += self.rng.randrange(90000)
        return json.dumps({"connections": self.live})


live_count = int(os.environ.get("LUNVO_STAND_IN_CONNECTIONS") or 0)
live = LiveConnections(live_count) if live_count > 0 else None

conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
conn.connect(sys.argv[1])
send_lock = threading.Lock()
closed = threading.Event()


def send(obj):
    line = (json.dumps(obj) + "\n").encode()
    with send_lock:
        conn.sendall(line)


def pusher(push):
    if closed.wait(push.get("after_ms", 0) / 1000):
        return
    while not closed.is_set():
        try:
            send({"id": "", "method": "message", "data": json.dumps(push["message"])})
        except OSError:
            return
        every = push.get("every_ms", 0)
        if every <= 0 or closed.wait(every / 1000):
            return


for push in PUSHES:
    threading.Thread(target=pusher, args=(push,), daemon=True).start()

def answer_delay(action):
    test = json.loads(action.get("data") or "{}")
    name = test.get("proxy-name", "")
    if closed.wait(DELAY_REPLY_MS / 1000):
        return
    reply = {"name": name, "url": test.get("test-url", ""), "value": DELAYS.get(name, -1)}
    try:
        send({"id": action.get("id"), "method": "asyncTestDelay", "data": json.dumps(reply)})
    except OSError:
        pass


reader = conn.makefile("rb")
for line in reader:
    try:
        action = json.loads(line)
    except ValueError:
        continue
    method = action.get("method")
    if log_path:
        with open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": method, "data": action.get("data")}) + "\n")
    if live and method == "getConnections":
        try:
            send({"id": action.get("id"), "method": method, "data": live.reply()})
        except OSError:
            break
        continue
    if method == "asyncTestDelay":
        threading.Thread(target=answer_delay, args=(action,), daemon=True).start()
        continue
    if method not in REPLIES:
        continue  # a notice (forceGc, startLog, resetTraffic...): no reply
    try:
        send({"id": action.get("id"), "method": method, "data": REPLIES[method]})
    except OSError:
        break
closed.set()
