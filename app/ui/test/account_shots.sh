#!/usr/bin/env bash
# The account pages photographed under Xvfb against the stand-in account service, each from a
# fresh home: signed out, or with a session token kept from an earlier run. Each picture is
# checked for its size and for not being blank.
#   account_shots.sh LUNVO STAND_IN_CORE FAKE_ACCOUNT_SERVICE OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lunvo=$1 core=$2 fake=$3 out=$4
source "$here/ui_env.sh"
ui_env_setup "$lunvo" "$core"
mkdir -p "$out"
rm -f "$out"/*.png
grep -v -e '^#' -e '^[[:space:]]*$' "$here/account/shots.list" >"$UI_ROOT/shots"

# The service stops when its standard input closes, so it never outlives this script.
coproc FAKE { exec python3 "$fake" --token tok-kept; }
read -r word port <&"${FAKE[0]}"
[[ $word == PORT ]] || { echo "the stand-in account service did not start"; exit 1; }
export LUNVO_ACCOUNT_TEST_ENDPOINTS=http://127.0.0.1:$port
control() { # path, JSON body
  python3 - "$port" "$1" "$2" <<'PY'
import sys, urllib.request
req = urllib.request.Request("http://127.0.0.1:%s%s" % (sys.argv[1], sys.argv[2]), data=sys.argv[3].encode(),
                             headers={"Content-Type": "application/json"}, method="POST")
urllib.request.urlopen(req, timeout=5).read()
PY
}

cat >"$UI_ROOT/run.sh" <<'SH'
set -euo pipefail
name=$1 setup=$2 display=$3; shift 3
home=$UI_ROOT/homes/$name
mkdir -p "$home/data/Lunvo" "$home/config" "$home/cache" "$home/run" "$home/home"
chmod 700 "$home/run"
if [[ $setup == signed-in ]]; then printf '{"auth_token":"tok-kept"}' >"$home/data/Lunvo/shared_preferences.json"; fi
HOME=$home/home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
XDG_RUNTIME_DIR=$home/run timeout 60 "$UI_BIN/Lunvo" --grab-screen="$name" --grab-to="$OUT" --grab-delay=3000 "$@" \
  </dev/null >"$UI_ROOT/$name.log" 2>&1 || { echo "Lunvo failed for $name:"; cat "$UI_ROOT/$name.log"; exit 1; }
SH
export UI_ROOT UI_BIN OUT=$out
while read -r name display setup options; do
  # The host probe reads the guest settings too: the canned reply serves every later read.
  if [[ $setup == no-code ]]; then
    control /__control/reply '{"method": "GET", "path": "/guest/comm/config", "status": 200,
      "body": {"message": "", "data": {"is_email_verify": 0, "email_whitelist_suffix": []}}}'
  fi
  xvfb-run -a -s "-screen 0 ${display}x24" bash "$UI_ROOT/run.sh" "$name" "$setup" "$display" $options
done <"$UI_ROOT/shots"

# The picture's size: the --window-size given, else the window's 390 px width at its height
# of 844 px or the display's, whichever is lower.
while read -r name display setup options; do
  size=$(grep -o -- '--window-size=[0-9x]*' <<<"$options" | cut -d= -f2 || true)
  if [[ -z $size ]]; then size="390x$(( ${display#*x} < 844 ? ${display#*x} : 844 ))"; fi
  python3 "$here/check_png.py" "$out/$name.png" "${size%x*}" "${size#*x}"
done <"$UI_ROOT/shots"
cmp -s "$out/login-wide-en.png" "$out/login-wide-zh.png" && { echo "English and Chinese sign-in pages are identical"; exit 1; }
echo "account screenshots in $out"
