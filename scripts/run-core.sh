#!/usr/bin/env bash
# Runs LunvoCore the way the desktop application drives it, until that application exists: a
# small client opens the command channel, gives the core a home directory with a default
# profile (mixed port 127.0.0.1:7890, everything DIRECT, DNS through the system resolver, no
# controller, nothing listening beyond loopback) and starts the listeners. Ctrl-C ends both.
#   scripts/run-core.sh [mixed-port] [home-directory]   (defaults 7890, ~/.config/lunvo-run)
set -euo pipefail
cd "$(dirname "$0")/.."
PORT="${1:-7890}"
HOME_DIR="${2:-${XDG_CONFIG_HOME:-$HOME/.config}/lunvo-run}"
if [[ ! -d build ]]; then cmake -S . -B build -G Ninja >/dev/null; fi
cmake --build build --parallel 3 --target LunvoCore >/dev/null
exec python3 - "$PWD/build/core/cmd/LunvoCore" "$PORT" "$HOME_DIR" <<'PY'
import json, os, signal, socket, subprocess, sys, threading

core_bin, port, home = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.makedirs(os.path.join(home, "profiles"), exist_ok=True)
profile = os.path.join(home, "profiles", "default.yaml")
if not os.path.exists(profile):
    with open(profile, "w") as f:
        f.write("rules:\n  - MATCH,DIRECT\n")

server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
# Its own session: Ctrl-C reaches only this client, which then closes the channel.
core = subprocess.Popen([core_bin, str(server.getsockname()[1])], start_new_session=True)
conn, _ = server.accept()
server.close()
reader = conn.makefile("rb")
replies, lock, next_id = {}, threading.Condition(), [0]

def read_loop():
    for line in reader:
        msg = json.loads(line)
        if msg.get("method") == "message":
            push = json.loads(msg["data"])
            if push["type"] == "request":
                meta = push["data"]["metadata"]
                print(f"[request] {meta.get('host') or meta.get('destinationIP')}:{meta.get('destinationPort')}", flush=True)
            continue
        with lock:
            replies[msg["id"]] = msg["data"]
            lock.notify_all()

def call(method, data=None):
    next_id[0] += 1
    rid = f"{method}#{next_id[0]}"
    action = {"id": rid, "method": method}
    if data is not None:
        action["data"] = data
    conn.sendall((json.dumps(action) + "\n").encode())
    with lock:
        lock.wait_for(lambda: rid in replies, timeout=120)
        return replies.pop(rid, None)

threading.Thread(target=read_loop, daemon=True).start()
call("initTarvo", home)
params = {
    "profile-id": "default",
    "config": {"mixed-port": port, "mode": "rule", "log-level": "info", "allow-lan": False,
               "ipv6": True, "find-process-mode": "off",
               # DNS off: names are looked up by the system resolver.
               "dns": {"enable": False, "default-nameserver": ["127.0.0.1"]}},
    "params": {"override-dns": True},
}
err = call("updateConfig", json.dumps(params))
if err:
    print(f"updateConfig: {err}", file=sys.stderr)
call("startListener")
call("startLog")
print(f"LunvoCore is serving 127.0.0.1:{port} (home {home}).", flush=True)
print(f"  curl:    curl -x http://127.0.0.1:{port} https://example.com/", flush=True)
print(f"           curl --socks5-hostname 127.0.0.1:{port} https://example.com/", flush=True)
print(f"  browser: HTTP and HTTPS proxy 127.0.0.1 port {port} (or SOCKS5, same port)", flush=True)
print("Ctrl-C ends the core and this client.", flush=True)

def stop(*_):
    # Closing the channel ends the core; the wait below then returns.
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass

signal.signal(signal.SIGINT, stop)
signal.signal(signal.SIGTERM, stop)
sys.exit(core.wait())
PY
