#!/usr/bin/env bash
# Drives the settings pages of the real window under Xvfb with xdotool, as a user would, and
# checks what the application stored when it quit: a refused port leaves the stored port as
# it was, and switching the REST controller on stores its address and a fresh random secret.
# Each run leaves a picture of the moment (the refusal, the secret row, the reset question).
#   settings_driven.sh LUNVO STAND_IN_CORE OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lunvo=$(readlink -f "$1") core=$(readlink -f "$2") out=$3
mkdir -p "$out"
rm -f "$out"/*.png

# drive NAME ACTIONS OPTIONS...: Lunvo shows a screen and grabs itself 6 s after its first
# frame; meanwhile ACTIONS (xdotool lines, with $WX/$WY the window's corner) run. The stored
# configuration is left in $out/NAME.config.json.
drive() {
  local name=$1 actions=$2
  shift 2
  (
    source "$here/ui_env.sh"
    ui_env_setup "$lunvo" "$core"
    cat >"$UI_ROOT/inner.sh" <<SH
set -euo pipefail
source "$here/ui_env.sh"
"$UI_BIN/Lunvo" --grab-screen="$name" --grab-to="$out" --grab-delay=6000 $* </dev/null >"$UI_ROOT/lunvo.log" 2>&1 &
pid=\$!
# (A search over every window fails outright when one of them goes away under it.)
wid=\$(ui_window 20 "Lunvo加速") || { cat "$UI_ROOT/lunvo.log"; exit 1; }
sleep 1.5
eval \$(xdotool getwindowgeometry --shell \$wid)
WX=\$X WY=\$Y
$actions
xdotool mousemove 0 0
wait \$pid || { cat "$UI_ROOT/lunvo.log"; exit 1; }
SH
    timeout 90 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$UI_ROOT/inner.sh"
    python3 - "$XDG_DATA_HOME" "$out/$name.config.json" <<'PY'
import json, pathlib, sys
# The preference store keeps the configuration as one JSON text under a key of its own.
for f in pathlib.Path(sys.argv[1]).rglob("shared_preferences.json"):
    for value in json.loads(f.read_text()).values():
        if isinstance(value, str) and "patchTarvoConfig" in value:
            pathlib.Path(sys.argv[2]).write_text(value)
            sys.exit(0)
sys.exit("no stored configuration")
PY
  )
  python3 "$here/check_png.py" "$out/$name.png" 390 844
}

# The general page's rows, from the top of its list: ProxyPort is the fifth.
port='xdotool mousemove $((WX+195)) $((WY+348)) click 1; sleep 0.8
xdotool key ctrl+a type 80; xdotool key Return; sleep 0.5'
# To the end of the list, switch the controller (the last row) on, and to the end again so
# that the secret row under it shows.
controller='xdotool mousemove $((WX+195)) $((WY+500))
for i in $(seq 20); do xdotool click 5; done; sleep 0.5
xdotool mousemove $((WX+195)) $((WY+792)) click 1; sleep 0.5
xdotool mousemove $((WX+195)) $((WY+500))
for i in $(seq 20); do xdotool click 5; done; sleep 0.5'
reset='xdotool mousemove $((WX+358)) $((WY+68)) click 1; sleep 0.5'

drive general-port-refused-en "$port" --locale=en_US --screen=fragments/config/GeneralView
drive general-port-refused-zh "$port" --locale=zh_CN --screen=fragments/config/GeneralView
drive general-secret-en "$controller" --locale=en_US --screen=fragments/config/GeneralView
drive dns-reset-asks-zh "$reset" --locale=zh_CN --screen=fragments/config/DnsView

python3 - "$out" <<'PY'
import json, re, sys
out = sys.argv[1]
def patch(name):
    return json.load(open(f"{out}/{name}.config.json"))["patchTarvoConfig"]
for name in ("general-port-refused-en", "general-port-refused-zh"):
    p = patch(name)
    assert p["mixed-port"] == 7890, f"{name}: a refused port was stored: {p['mixed-port']}"
    assert p["external-controller"] == "", name
p = patch("general-secret-en")
assert p["external-controller"] == "127.0.0.1:9090", p["external-controller"]
assert re.fullmatch(r"[0-9a-f]{32}", p.get("secret", "")), f"no fresh secret: {p.get('secret')!r}"
print("settings driven: refused port kept, controller opened with a secret")
PY
# The picture of the open controller differs from the one without it.
cmp -s "$out/general-port-refused-en.png" "$out/general-secret-en.png" && { echo "no change on screen"; exit 1; }
echo "pictures in $out"
