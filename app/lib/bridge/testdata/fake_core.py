#!/usr/bin/env python3
"""A stand-in for LunvoCore in tests: dials the application's Unix socket given as its one
argument and speaks the line protocol with fixed behaviours per method:

  initTarvo / getIsInit   the init flag, as the core keeps it
  validateConfig          "" at once; data "slow" answers after 0.4 s; data holding "bad" is rejected
  changeProxy             "" at once
  getProxies              a fixed proxy table (two groups and three proxies under GLOBAL)
  getMemory               "1048576" after 0.3 s (late for a test that has already timed out)
  updateConfig, asyncTestDelay   never answered
  startLog                pushes log, delay, request and loaded messages, then true
  forceGc                 the process exits with code 3
  shutdown, startListener, stopListener   true
  anything else           the request's default-value

Asked to end (its channel closed, or SIGTERM) it tidies up as the real core removes its TUN
routes: 0.3 s, then the file "<its path>.ended" holds what ended it. With the file
"<its path>.stubborn" present it ignores both and never ends by itself.
"""
import json
import os
import signal
import socket
import sys
import threading
import time

lock = threading.Lock()
state = {"init": False}

PROXIES = {
    "GLOBAL": {"name": "GLOBAL", "type": "Selector", "now": "Select", "all": ["Select", "Auto", "HK", "JP", "US"]},
    "Select": {"name": "Select", "type": "Selector", "now": "HK", "all": ["Auto", "HK", "missing"]},
    "Auto": {"name": "Auto", "type": "URLTest", "now": "JP", "testUrl": "https://t.example/204", "all": ["HK", "JP"]},
    "HK": {"name": "HK", "type": "Shadowsocks"},
    "JP": {"name": "JP", "type": "Vmess"},
    "US": {"name": "US", "type": "Trojan"},
}

CONNECTION = {
    "id": "c1", "upload": 1, "download": 2, "start": "2024-01-02T03:04:05.123+08:00",
    "metadata": {"uid": 0, "network": "tcp", "sourceIP": "127.0.0.1", "sourcePort": "5000",
                 "destinationIP": "1.2.3.4", "destinationPort": "443", "host": "h.example",
                 "process": "curl", "remoteDestination": "1.2.3.4"},
    "chains": ["HK", "Select"], "rule": "MATCH", "rulePayload": "",
}


def send(sock, obj):
    line = (json.dumps(obj, ensure_ascii=False) + "\n").encode("utf-8")
    with lock:
        sock.sendall(line)


def reply(sock, action, data):
    send(sock, {"id": action["id"], "method": action["method"], "data": data})


def push(sock, kind, data):
    send(sock, {"id": "", "method": "message", "data": json.dumps({"type": kind, "data": data})})


def later(delay, fn):
    t = threading.Timer(delay, fn)
    t.daemon = True
    t.start()


def handle(sock, action):
    method, data = action["method"], action.get("data")
    if method == "initTarvo":
        state["init"] = True
        reply(sock, action, True)
    elif method == "getIsInit":
        reply(sock, action, state["init"])
    elif method == "validateConfig":
        if data == "slow":
            later(0.4, lambda: reply(sock, action, ""))
        else:
            reply(sock, action, "yaml: bad config" if "bad" in (data or "") else "")
    elif method == "changeProxy":
        reply(sock, action, "")
    elif method == "getProxies":
        reply(sock, action, json.dumps(PROXIES))
    elif method == "getMemory":
        later(0.3, lambda: reply(sock, action, "1048576"))
    elif method in ("updateConfig", "asyncTestDelay"):
        pass
    elif method == "startLog":
        push(sock, "log", {"LogLevel": "info", "Payload": "hello from core"})
        push(sock, "delay", {"url": "https://t.example/204", "name": "HK", "value": 42})
        push(sock, "request", CONNECTION)
        push(sock, "loaded", "provider-1")
        reply(sock, action, True)
    elif method == "forceGc":
        sys.stderr.write("going away\n")
        sys.stderr.flush()
        sock.close()
        import os
        os._exit(3)
    elif method in ("shutdown", "startListener", "stopListener"):
        if method == "shutdown":
            state["init"] = False
        reply(sock, action, True)
    else:
        reply(sock, action, action.get("default-value"))


def tidy_and_end(reason):
    time.sleep(0.3)
    with open(sys.argv[0] + ".ended", "w") as f:
        f.write(reason)
    os._exit(0)


def main():
    stubborn = os.path.exists(sys.argv[0] + ".stubborn")
    signal.signal(signal.SIGTERM, signal.SIG_IGN if stubborn else lambda *_: tidy_and_end("SIGTERM"))
    if len(sys.argv) < 2:
        print("Arguments error")
        sys.exit(1)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(sys.argv[1])
    except OSError as e:
        sys.stderr.write(str(e))
        sys.exit(2)
    reader = sock.makefile("rb")
    for raw in reader:
        try:
            action = json.loads(raw.decode("utf-8"))
            if not isinstance(action, dict) or not isinstance(action.get("id"), str):
                break
        except ValueError:
            break
        handle(sock, action)
    if stubborn:
        while True:
            time.sleep(60)
    tidy_and_end("closed")


if __name__ == "__main__":
    main()
