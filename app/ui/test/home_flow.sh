#!/usr/bin/env bash
# The way a user connects, driven through the real window from a fresh home against the
# stand-in account service and the real LunvoCore: sign in by typing, the account's
# subscription (one group whose only way out is DIRECT) is imported, a click on the start
# button (at the place the window reports for it) connects; the dashboard then says
# "Connected", the desktop's system proxy (GNOME settings, kept by GLib's keyfile backend in
# the fresh home) points at the mixed port, and curl through that proxy reaches a web server
# of this test on loopback. A second click disconnects: the system proxy is cleared and the
# mixed port closed again.
#   home_flow.sh LUNVO LUNVOCORE FAKE_ACCOUNT_SERVICE OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lunvo=$1 core=$2 fake=$3 out=$4
source "$here/ui_env.sh"
ui_env_setup "$lunvo" "$core"
mkdir -p "$out"
rm -f "$out"/*.png
# The desktop whose proxy setting the application writes, with its settings in a file of the
# fresh home instead of a settings daemon.
export XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=keyfile
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

mixed=$(ui_free_port)
python3 - "$XDG_DATA_HOME/Lunvo/shared_preferences.json" "$mixed" <<'PY'
import json, os, sys
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
json.dump({"config": json.dumps({"patchTarvoConfig": {"mixed-port": int(sys.argv[2])}})}, open(sys.argv[1], "w"))
PY

# The page curl fetches through the proxy, with a word of this run in it.
mkdir -p "$UI_ROOT/www"
word=flow-$$-$RANDOM
echo "$word" >"$UI_ROOT/www/page.txt"
python3 -u -c '
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()' "$UI_ROOT/www" >"$UI_ROOT/web.out" 2>"$UI_ROOT/web.log" &
web_pid=$!
trap 'ui_env_cleanup $web_pid' EXIT
for _ in $(seq 100); do [[ -s $UI_ROOT/web.out ]] && break; sleep 0.1; done
read -r w web <"$UI_ROOT/web.out"
[[ $w == PORT ]] || { echo "the web server did not start"; exit 1; }

coproc FAKE { exec python3 "$fake"; }
read -r -t 10 w port <&"${FAKE[0]}"
[[ $w == PORT ]] || { echo "the stand-in account service did not start"; exit 1; }
export LUNVO_ACCOUNT_TEST_ENDPOINTS=http://127.0.0.1:$port
python3 - "$port" <<'PY'
import json, sys, urllib.request
def reply(rule):
    req = urllib.request.Request("http://127.0.0.1:%s/__control/reply" % sys.argv[1], method="POST",
                                 data=json.dumps(rule).encode())
    urllib.request.urlopen(req, timeout=5).read()
# No newer version: the start-up's update dialog would take the keyboard.
reply({"path": "/update.json", "status": 200, "body": {"version": "0.0.1"}})
# The subscription: one group, and the way out is the machine's own network.
reply({"path": "/sub/profile.yaml", "status": 200, "content_type": "text/yaml", "raw":
       "proxies: []\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,Proxy\n"})
PY
export UI_ROOT UI_BIN HERE=$here OUT=$out FAKE_PORT=$port MIXED=$mixed WEB=$web WORD=$word

cat >"$UI_ROOT/run.sh" <<'SH'
set -euo pipefail
items=$UI_ROOT/items.json
"$UI_BIN/Lunvo" --locale=en_US --report-items="$items" </dev/null >"$UI_ROOT/lunvo.log" 2>&1 &
app=$!
source "$UI_ENV_SH"
trap 'ui_stop_app $app' EXIT
# Bounded waits, each on its own condition.
wait_for() { # seconds, description, command...
  local limit=$1 what=$2; shift 2
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "timed out waiting for $what"; [[ -f $items ]] && cat "$items"; echo; cat "$UI_ROOT/lunvo.log"; return 1
}
# What the window reports of one named item: FIELD of NAME, or nothing when it is not shown.
item() { python3 -c "
import json, sys
o = json.load(open('$items'))['items'].get(sys.argv[1])
print('' if o is None else o.get(sys.argv[2], ''))" "$@" 2>/dev/null; }
is() { [[ $(item "$1" "$2") == "$3" ]]; }
proxy_setting() { gsettings get "$@"; }
setting_is() { [[ $(proxy_setting "$1" "$2") == "$3" ]]; }
fetch() { # curl's proxy option, then its value
  curl -sSf --max-time 5 --noproxy '' "$@" "http://127.0.0.1:$WEB/page.txt"
}
click_start() {
  local x y
  x=$(python3 -c "
import json; o = json.load(open('$items'))['items']['startButtonFace']
print(int(o['x'] + o['width'] / 2), int(o['y'] + o['height'] / 2))")
  read -r x y <<<"$x"
  xdotool mousemove --sync "$x" "$y" click 1
}

win=$(ui_window 20 "Lunvo加速") || { cat "$UI_ROOT/lunvo.log"; exit 1; }
wait_for 20 "the API host probe" grep -q "/guest/comm/config\|ConFigOss" "$UI_ROOT/fake.log"
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool type --delay 20 "demo@lunvo.test"
xdotool key Return
xdotool type --delay 20 "any-password"
login_sent() { grep -qx "/passport/auth/login" "$UI_ROOT/fake.log"; }
# The page takes the sign-in only once it has applied the probe's answer: Return is pressed
# until the service has the request.
submit() { login_sent || { xdotool key Return; login_sent; }; }
wait_for 20 "the sign-in request" submit

# Signed in, the subscription imported: the button is enabled and stopped.
wait_for 30 "the start button, enabled and stopped" is startButton phase stopped
grep -l "MATCH,Proxy" "$XDG_DATA_HOME"/Lunvo/profiles/*.yaml >/dev/null || { echo "no stored profile holds the subscription"; exit 1; }
# The dashboard is taller than the window (banners, account card, button, mode switch): the
# wheel moves it until the button's label is on screen, one step per poll.
eval "$(xdotool getwindowgeometry --shell "$win")"
on_screen() { [[ -n $(item "$1" x) ]] || { xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 5; false; }; }
wait_for 10 "the start button's label on screen" on_screen startButtonLabel
wait_for 5 "the start button's face on screen" on_screen startButtonFace
is startButtonLabel text "Not connected" || { echo "stopped, the label says: $(item startButtonLabel text)"; exit 1; }
wait_for 10 "the system proxy off before the start" setting_is org.gnome.system.proxy mode "'none'"
if fetch -x "http://127.0.0.1:$MIXED" >/dev/null 2>&1; then echo "the mixed port answers before the start"; exit 1; fi
python3 "$HERE/x_grab.py" "$OUT/flow-stopped.png" "$win"

click_start
wait_for 30 "the dashboard to say Connected" is startButtonLabel text "Connected"
is startButton phase running || { echo "connected, but the button's phase is $(item startButton phase)"; exit 1; }
wait_for 10 "the system proxy on" setting_is org.gnome.system.proxy mode "'manual'"
for kind in http https socks; do
  setting_is org.gnome.system.proxy.$kind host "'127.0.0.1'" || { echo "$kind proxy host: $(proxy_setting org.gnome.system.proxy.$kind host)"; exit 1; }
  setting_is org.gnome.system.proxy.$kind port "$MIXED" || { echo "$kind proxy port: $(proxy_setting org.gnome.system.proxy.$kind port), mixed port $MIXED"; exit 1; }
done
# Through the proxy the desktop now names, over HTTP and over SOCKS.
host=$(proxy_setting org.gnome.system.proxy.http host | tr -d "'") hport=$(proxy_setting org.gnome.system.proxy.http port)
sport=$(proxy_setting org.gnome.system.proxy.socks port)
got=$(fetch -x "http://$host:$hport") || { echo "curl through http://$host:$hport failed"; cat "$UI_ROOT/lunvo.log"; exit 1; }
[[ $got == "$WORD" ]] || { echo "through the HTTP proxy came: $got"; exit 1; }
got=$(fetch --socks5-hostname "$host:$sport") || { echo "curl through socks5://$host:$sport failed"; cat "$UI_ROOT/lunvo.log"; exit 1; }
[[ $got == "$WORD" ]] || { echo "through the SOCKS proxy came: $got"; exit 1; }
python3 "$HERE/x_grab.py" "$OUT/flow-connected.png" "$win"

click_start
wait_for 30 "the dashboard to say Not connected" is startButtonLabel text "Not connected"
wait_for 10 "the system proxy cleared" setting_is org.gnome.system.proxy mode "'none'"
stopped() { ! fetch -x "http://127.0.0.1:$MIXED" >/dev/null 2>&1; }
wait_for 10 "the mixed port to close" stopped
python3 "$HERE/x_grab.py" "$OUT/flow-disconnected.png" "$win"
SH
# The service's request log, for the waits above.
ui_request_log "$port" "$FAKE_PID" &
poller=$!
trap 'ui_env_cleanup $poller $web_pid $FAKE_PID' EXIT
xvfb-run -a -s "-screen 0 1280x800x24" bash "$UI_ROOT/run.sh"

# The settings the desktop keeps, in the fresh home only: the proxy is off again.
keyfile=$XDG_CONFIG_HOME/glib-2.0/settings/keyfile
grep -q "^mode='none'" "$keyfile" || { echo "the keyfile does not hold the cleared proxy:"; cat "$keyfile"; exit 1; }
grep -q "^port=$mixed" "$keyfile" || { echo "the keyfile never held the mixed port:"; cat "$keyfile"; exit 1; }
echo "signed in, connected through the system proxy and disconnected"
