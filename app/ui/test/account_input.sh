#!/usr/bin/env bash
# Sign-in typed into the real window from a fresh home, against the stand-in account service
# and the real LunvoCore: the e-mail, Enter (on to the password), the password, Enter. The
# sign-in must end with the account's subscription imported as the subscription profile and
# pushed to the core: the core's own controller then lists the service's three proxies.
#   account_input.sh LUNVO LUNVOCORE FAKE_ACCOUNT_SERVICE OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lunvo=$1 core=$2 fake=$3 out=$4
source "$here/ui_env.sh"
ui_env_setup "$lunvo" "$core"
mkdir -p "$out"
rm -f "$out"/*.png

# The core's controller listens on the application's one controller address; a secret of
# our own keeps the check's requests to it ours.
controller=127.0.0.1:9090 secret=input-check-$$
if python3 -c 'import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(("127.0.0.1", 9090)) != 0)'; then
  echo "127.0.0.1:9090 is taken: the core's controller cannot listen there"; exit 1
fi
python3 - "$XDG_DATA_HOME/Lunvo/shared_preferences.json" "$secret" <<'PY'
import json, os, sys
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
config = {"patchTarvoConfig": {"external-controller": "127.0.0.1:9090", "secret": sys.argv[2]}}
json.dump({"config": json.dumps(config)}, open(sys.argv[1], "w"))
PY

coproc FAKE { exec python3 "$fake"; }
read -r word port <&"${FAKE[0]}"
[[ $word == PORT ]] || { echo "the stand-in account service did not start"; exit 1; }
export LUNVO_ACCOUNT_TEST_ENDPOINTS=http://127.0.0.1:$port
# No newer version: the start-up's update dialog would take the keyboard.
python3 - "$port" <<'PY'
import json, sys, urllib.request
req = urllib.request.Request("http://127.0.0.1:%s/__control/reply" % sys.argv[1], method="POST",
                             data=json.dumps({"path": "/update.json", "status": 200, "body": {"version": "0.0.1"}}).encode())
urllib.request.urlopen(req, timeout=5).read()
PY
export UI_ROOT UI_BIN OUT=$out CONTROLLER=$controller SECRET=$secret FAKE_PORT=$port

cat >"$UI_ROOT/run.sh" <<'SH'
set -euo pipefail
"$UI_BIN/Lunvo" --locale=en_US </dev/null >"$UI_ROOT/lunvo.log" 2>&1 &
app=$!
source "$UI_ENV_SH"
trap 'ui_stop_app $app' EXIT
# Bounded waits, each on its own condition.
wait_for() { # seconds, description, command...
  local limit=$1 what=$2; shift 2
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "timed out waiting for $what"; cat "$UI_ROOT/lunvo.log"; return 1
}
win=$(ui_window 20 "Lunvo加速") || { cat "$UI_ROOT/lunvo.log"; exit 1; }
# The configuration and the API host first: before them the button waits.
wait_for 20 "the API host probe" grep -q "/guest/comm/config\|ConFigOss" "$UI_ROOT/fake.log"
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool type --delay 20 "demo@lunvo.test"
xdotool key Return
xdotool type --delay 20 "any-password"
login_sent() {
  python3 -c "
import json, sys, urllib.request
log = json.load(urllib.request.urlopen('http://127.0.0.1:$FAKE_PORT/__control/log', timeout=2))['requests']
sys.exit(0 if any(r['path'] == '/passport/auth/login' for r in log) else 1)"
}
# The page takes the sign-in only once it has applied the probe's answer: Return is pressed
# until the service has the request (presses while it is under way are ignored by the page).
submit() { login_sent || { xdotool key Return; login_sent; }; }
wait_for 20 "the sign-in request" submit
wait_for 30 "the core's controller to list the imported proxies" python3 -c "
import json, sys, urllib.request
req = urllib.request.Request('http://$CONTROLLER/proxies', headers={'Authorization': 'Bearer $SECRET'})
names = set(json.load(urllib.request.urlopen(req, timeout=2))['proxies'])
sys.exit(0 if {'HK 01', 'JP 01', 'US 01', 'Proxy'} <= names else 1)"
import -window "$win" "$OUT/signed-in.png" 2>/dev/null || true
SH
# The service's request log, for the waits above.
ui_request_log "$port" "$FAKE_PID" &
poller=$!
trap 'ui_env_cleanup $poller $FAKE_PID' EXIT
xvfb-run -a -s "-screen 0 1280x800x24" bash "$UI_ROOT/run.sh"

# What the service saw: the typed address and password, then the subscription download.
python3 - "$port" <<'PY'
import json, sys, urllib.request
log = json.load(urllib.request.urlopen("http://127.0.0.1:%s/__control/log" % sys.argv[1], timeout=5))["requests"]
logins = [json.loads(r["body"]) for r in log if r["path"] == "/passport/auth/login"]
assert logins == [{"email": "demo@lunvo.test", "password": "any-password"}], logins
assert any(r["path"] == "/sub/profile.yaml" for r in log), "the subscription was never downloaded"
PY
# The stored subscription profile holds the service's proxies.
grep -l "HK 01" "$XDG_DATA_HOME"/Lunvo/profiles/*.yaml >/dev/null || { echo "no stored profile holds the proxies"; exit 1; }
echo "signed in by typing; the core lists the imported proxies"
