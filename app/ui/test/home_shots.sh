#!/usr/bin/env bash
# The home page and its dashboard photographed under Xvfb, signed in against the stand-in
# account service with one subscription record per picture, each from a fresh home, beside
# the real core (or the stand-in one).
#   home_shots.sh LUNVO CORE FAKE_ACCOUNT_SERVICE OUT_DIR [DISPLAY]
# With a display named, only the pictures of that display are taken, so that runs for
# different displays can go side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lunvo=$1 core=$2 fake=$3 out=$4 only=${5:-}
source "$here/ui_env.sh"
ui_env_setup "$lunvo" "$core"
mkdir -p "$out"
grep -v -e '^#' -e '^[[:space:]]*$' "$here/home/shots.list" | while read -r name display rest; do
  [[ -z $only || $display == "$only" ]] && echo "$name $display $rest"
done >"$UI_ROOT/shots" || true
[[ -s $UI_ROOT/shots ]] || { echo "no pictures for the display $only"; exit 1; }
while read -r name _; do rm -f "$out/$name.png"; done <"$UI_ROOT/shots"

# One service per picture, so each starts with only its own subscription record; it stops
# when its standard input (a FIFO held open here) closes.
mkfifo "$UI_ROOT/hold"
start_fake() { # the subscription's state
  python3 "$fake" --token tok-kept --subscription "$1" <"$UI_ROOT/hold" >"$UI_ROOT/fake.out" &
  fake_pid=$!
  exec 4>"$UI_ROOT/hold"
  for _ in $(seq 100); do [[ -s $UI_ROOT/fake.out ]] && break; sleep 0.1; done
  read -r word port <"$UI_ROOT/fake.out"
  [[ $word == PORT ]] || { echo "the stand-in account service did not start"; exit 1; }
  export LUNVO_ACCOUNT_TEST_ENDPOINTS=http://127.0.0.1:$port
}
stop_fake() { exec 4>&-; wait "$fake_pid" || true; : >"$UI_ROOT/fake.out"; }

cat >"$UI_ROOT/run.sh" <<'SH'
set -euo pipefail
name=$1; shift
home=$UI_ROOT/homes/$name
mkdir -p "$home/data/Lunvo" "$home/config" "$home/cache" "$home/run" "$home/home"
chmod 700 "$home/run"
# The update check stays off: the service's manifest would pop its dialog over the page.
printf '{"auth_token":"tok-kept","config":"{\\"appSetting\\":{\\"autoCheckUpdate\\":false}}"}' >"$home/data/Lunvo/shared_preferences.json"
HOME=$home/home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
XDG_RUNTIME_DIR=$home/run timeout 60 "$UI_BIN/Lunvo" --grab-screen="$name" --grab-to="$OUT" --grab-delay=4000 "$@" \
  </dev/null >"$UI_ROOT/$name.log" 2>&1 || { echo "Lunvo failed for $name:"; cat "$UI_ROOT/$name.log"; exit 1; }
SH
export UI_ROOT UI_BIN OUT=$out
while read -r name display kind options; do
  start_fake "$kind"
  xvfb-run -a -s "-screen 0 ${display}x24" bash "$UI_ROOT/run.sh" "$name" --route=/home $options
  stop_fake
done <"$UI_ROOT/shots"

# Checked four at a time (each check decodes its whole PNG).
while read -r name display kind options; do
  size=$(grep -o -- '--window-size=[0-9x]*' <<<"$options" | cut -d= -f2 || true)
  if [[ -z $size ]]; then size="390x$(( ${display#*x} < 844 ? ${display#*x} : 844 ))"; fi
  echo "$out/$name.png ${size%x*} ${size#*x}"
done <"$UI_ROOT/shots" | xargs -P 4 -n 3 python3 "$here/check_png.py"
echo "home screenshots in $out"
