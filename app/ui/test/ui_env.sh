# Sourced by the window tests: a private home (data, configuration, runtime folders) and a
# folder holding a hard link to the application beside a stand-in core, so that the
# application finds "LunvoCore" next to itself as it does when installed.
#   ui_env_setup LUNVO STAND_IN_CORE     sets UI_ROOT, UI_BIN and exports the XDG variables
ui_env_setup() {
  UI_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/lunvo-ui.XXXXXX")
  UI_BIN=$UI_ROOT/bin
  # For the scripts the tests run under their X server, which source this file again.
  export UI_ENV_SH=${BASH_SOURCE[0]}
  mkdir -p "$UI_BIN/assets/data" "$UI_ROOT/home" "$UI_ROOT/data" "$UI_ROOT/config" "$UI_ROOT/cache" "$UI_ROOT/run"
  chmod 700 "$UI_ROOT/run"
  ln "$1" "$UI_BIN/Lunvo" 2>/dev/null || cp "$1" "$UI_BIN/Lunvo"
  ln -s "$(readlink -f "$2")" "$UI_BIN/LunvoCore"
  for f in geoip.ulvidb GeoIP.dat GeoSite.dat ASN.mmdb; do : >"$UI_BIN/assets/data/$f"; done
  export HOME=$UI_ROOT/home XDG_DATA_HOME=$UI_ROOT/data XDG_CONFIG_HOME=$UI_ROOT/config \
    XDG_CACHE_HOME=$UI_ROOT/cache XDG_RUNTIME_DIR=$UI_ROOT/run
  unset QT_QPA_PLATFORM WAYLAND_DISPLAY
  # No session bus: the secret store answers at once from the preference file (on an X
  # display libsecret would start a bus whose keyring can wait on a prompt nobody answers).
  export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus
  trap 'ui_env_cleanup' EXIT
}

# Ends the given processes and waits for them (each for at most 5 s), then removes the private
# home. A process outside the list can still write into it a moment longer (the application's
# core ends once its socket closes, the request-log poller's last fetch finishes), so the removal
# is tried again for a few seconds before it counts as failed.
#   ui_env_cleanup [PID...]
ui_env_cleanup() {
  local pid
  kill "$@" 2>/dev/null || true
  for pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  for _ in $(seq 50); do rm -rf "$UI_ROOT" 2>/dev/null && return 0; sleep 0.1; done
  rm -rf "$UI_ROOT"
}

# Prints COUNT (default 1) distinct free loopback TCP ports below the kernel's ephemeral range,
# one per line. A port the test names before anything listens on it (the mixed port the core
# opens only at the start) must not be one the kernel can hand to another test's socket
# meanwhile, as it hands out ports of that range to every bind to port 0 and every outgoing
# connection.
#   ui_free_port [COUNT]
ui_free_port() {
  python3 - "${1:-1}" <<'PY'
import random, socket, sys
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
ports = []
for port in random.sample(range(10000, low), min(2000, low - 10000)):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        ports.append(port)
    except OSError:
        pass
    finally:
        s.close()
    if len(ports) == int(sys.argv[1]):
        break
else:
    raise SystemExit("no free port below the ephemeral range")
print("\n".join(map(str, ports)))
PY
}

# Keeps $UI_ROOT/fake.log holding the paths the stand-in account service on PORT has been asked
# for, one per line, refreshed five times a second while the process PID (the service) lives.
# Run it in the background.
#   ui_request_log PORT PID
ui_request_log() {
  while kill -0 "$2" 2>/dev/null; do
    python3 -c "
import json, urllib.request
print('\n'.join(r['path'] for r in json.load(urllib.request.urlopen('http://127.0.0.1:$1/__control/log', timeout=2))['requests']))" \
      >"$UI_ROOT/fake.log.tmp" 2>/dev/null && mv "$UI_ROOT/fake.log.tmp" "$UI_ROOT/fake.log"
    sleep 0.2
  done
}

# Prints the id of the first window named NAME once one is found whose geometry can be read,
# searching for at most SECONDS. A search walks every window of the display and fails outright
# (BadWindow) when one of them is destroyed under it, so a failed search is only tried again.
#   ui_window SECONDS NAME
ui_window() {
  local id
  for _ in $(seq $(($1 * 10))); do
    id=$(xdotool search --name "$2" 2>/dev/null | head -1) || id=
    if [[ -n $id ]] && xdotool getwindowgeometry "$id" >/dev/null 2>&1; then echo "$id"; return 0; fi
    sleep 0.1
  done
  echo "no window named $2 after $1 s" >&2
  return 1
}

# The application, ended and waited for (killed after 10 s): what it still writes while it stops
# lands before the private home is removed. Called from the shell that started it.
#   ui_stop_app PID
ui_stop_app() {
  kill "$1" 2>/dev/null || return 0
  (sleep 10; kill -9 "$1" 2>/dev/null) </dev/null >/dev/null 2>&1 &
  local killer=$!
  wait "$1" 2>/dev/null || true
  kill "$killer" 2>/dev/null || true
}

# The signed-in account of the window tests: the stand-in account service (its remote
# configuration, host probe and API) on a loopback port, named to the application through
# LUNVO_ACCOUNT_TEST_ENDPOINTS (honoured for loopback http only), with the session token
# already stored, the node list and plan level of account_nodes.json and no newer version
# in the update manifest. No session bus
# answers, so the token is kept in the preference file. Call after ui_env_setup.
ui_account_setup() {
  local here fake port
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  fake=$here/../../lib/account/testing/fake_account_service.py
  # UI_ACCOUNT_ARGS: more options of the stand-in (--chatra SITE_ID).
  coproc UI_ACCOUNT { exec python3 "$fake" --token tok-ui ${UI_ACCOUNT_ARGS:-}; }
  read -r -t 10 _ port <&"${UI_ACCOUNT[0]}"
  export LUNVO_ACCOUNT_TEST_ENDPOINTS=http://127.0.0.1:$port
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$UI_ROOT/run/no-bus
  python3 - "$here/account_nodes.json" "$LUNVO_ACCOUNT_TEST_ENDPOINTS" <<'PY'
import json, sys, urllib.request
nodes = json.load(open(sys.argv[1]))
def reply(path, body):
    req = urllib.request.Request(sys.argv[2] + "/__control/reply", method="POST",
                                 data=json.dumps({"path": path, "status": 200, "body": body}).encode())
    urllib.request.urlopen(req, timeout=5).read()
reply("/user/nodeAllListCheck", {"data": nodes["nodes"]})
# No newer version: the start-up update check offers nothing over the screens.
reply("/update.json", {"version": "0.0.1"})
plan = {"id": nodes["level"], "name": "Standard", "reset_price": 500, "renew": 1, "month_price": 1500}
reply("/user/getSubscribe", {"data": {"expired_at": 4102444800 if nodes["valid"] else 1, "u": 0, "d": 0,
                                      "transfer_enable": 107374182400, "plan": plan}})
PY
  mkdir -p "$XDG_DATA_HOME/Lunvo"
  printf '{"auth_token":"tok-ui"}' >"$XDG_DATA_HOME/Lunvo/shared_preferences.json"
  chmod 600 "$XDG_DATA_HOME/Lunvo/shared_preferences.json"
}
