#!/usr/bin/env bash
# The dashboard's banners, node card and node-picker sheet, the service's pop-up notice (HTML
# and Markdown) and the settings with the campus-network row, photographed under Xvfb with
# the real core, signed in against the stand-in account service (one service per picture, so
# each home starts afresh). A stub xdg-open first on PATH records any address handed to the
# browser into OUT_DIR/opened.txt: none may be opened without the user's confirmation.
#   dashboard_shots.sh LUNVO LUNVOCORE FAKE_ACCOUNT_SERVICE OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lunvo=$1 core=$2 fake=$3 out=$4
source "$here/ui_env.sh"
ui_env_setup "$lunvo" "$core"
mkdir -p "$out" "$UI_ROOT/stub"
rm -f "$out"/*.png
: >"$out/opened.txt"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$out/opened.txt" >"$UI_ROOT/stub/xdg-open"
chmod +x "$UI_ROOT/stub/xdg-open"
export PATH=$UI_ROOT/stub:$PATH
grep -v -e '^#' -e '^[[:space:]]*$' "$here/dashboard/shots.list" >"$UI_ROOT/shots"

mkfifo "$UI_ROOT/hold"
start_fake() {
  python3 "$fake" --token tok-kept <"$UI_ROOT/hold" >"$UI_ROOT/fake.out" &
  fake_pid=$!
  exec 4>"$UI_ROOT/hold"
  for _ in $(seq 100); do [[ -s $UI_ROOT/fake.out ]] && break; sleep 0.1; done
  read -r word port <"$UI_ROOT/fake.out"
  [[ $word == PORT ]] || { echo "the stand-in account service did not start"; exit 1; }
  export LUNVO_ACCOUNT_TEST_ENDPOINTS=http://127.0.0.1:$port
}
stop_fake() { exec 4>&-; wait "$fake_pid" || true; : >"$UI_ROOT/fake.out"; }
# The service's content: two banners (pictures it serves itself), no newer version, and the
# notice of the picture.
content() { # notice kind
  python3 - "$port" "$1" <<'PY'
import json, sys, time, urllib.request
port, kind = sys.argv[1], sys.argv[2]
base = "http://127.0.0.1:%s" % port
def post(path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    urllib.request.urlopen(req, timeout=5).read()
def svg(colour, text):
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="1200" height="400" viewBox="0 0 1200 400">'
            '<rect width="1200" height="400" fill="%s"/><text x="600" y="230" font-size="96" fill="#fff" '
            'text-anchor="middle" font-family="sans-serif">%s</text></svg>' % (colour, text))
for name, colour, text in (("b1", "#E36419", "Lunvo Pro"), ("b2", "#1E88E5", "New nodes")):
    post("/__control/reply", {"path": "/banners/%s.svg" % name, "status": 200, "raw": svg(colour, text),
                              "content_type": "image/svg+xml"})
post("/__control/config", {"notice": 1, "Carousel": [
    {"Carouselimages": base + "/banners/b1.svg", "Carouseladdress": "https://www.lunvo.test/pro"},
    {"Carouselimages": base + "/banners/b2.svg", "Carouseladdress": "https://www.lunvo.test/nodes"},
    {"Carouselimages": base + "/banners/none.svg", "Carouseladdress": ""}],
    "campusHosts": ["10.0.0.1 api.lunvo.test"]})
post("/__control/reply", {"path": "/update.json", "status": 200, "body": {"version": "0.0.1"}})
content = {
    "html": "<h2>Maintenance tonight</h2><p>Nodes in <b>Hong Kong</b> restart between 02:00 and 03:00.</p>"
            "<ul><li>Sessions reconnect by themselves</li><li>Traffic is not counted meanwhile</li></ul>"
            "<p>Details: <a href=\"https://www.lunvo.test/status\">status page</a></p>",
    "markdown": "## New year offer\n\nEvery **yearly plan** is 20 % off until January 7.\n\n"
                "1. Open *Plans*\n2. Choose a yearly period\n\n[Read more](https://www.lunvo.test/offer)",
}
if kind in content:
    post("/__control/reply", {"path": "/user/notice/fetch", "status": 200, "body": {"message": "", "data": [
        {"id": 3, "title": "Old", "content": "old", "show": 1, "tags": ["HOT"], "created_at": int(time.time())},
        {"id": 4, "title": "维护通知" if kind == "html" else "New year", "content": content[kind], "show": True,
         "tags": ["HOT", "NEW"], "created_at": int(time.time())}]}})
PY
}

cat >"$UI_ROOT/run.sh" <<'SH'
set -euo pipefail
name=$1; shift
home=$UI_ROOT/homes/$name
mkdir -p "$home/data/Lunvo" "$home/config" "$home/cache" "$home/run" "$home/home"
chmod 700 "$home/run"
printf '{"auth_token":"tok-kept","config":"{\\"appSetting\\":{\\"autoCheckUpdate\\":false}}"}' >"$home/data/Lunvo/shared_preferences.json"
HOME=$home/home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
XDG_RUNTIME_DIR=$home/run timeout 90 "$UI_BIN/Lunvo" --grab-screen="$name" --grab-to="$OUT" --grab-delay=5000 "$@" \
  </dev/null >"$UI_ROOT/$name.log" 2>&1 || { echo "Lunvo failed for $name:"; cat "$UI_ROOT/$name.log"; exit 1; }
SH
export UI_ROOT UI_BIN OUT=$out
while read -r name display notice options; do
  start_fake
  content "$notice"
  xvfb-run -a -s "-screen 0 ${display}x24" bash "$UI_ROOT/run.sh" "$name" --route=/home $options
  stop_fake
done <"$UI_ROOT/shots"

while read -r name display notice options; do
  size=$(grep -o -- '--window-size=[0-9x]*' <<<"$options" | cut -d= -f2)
  python3 "$here/check_png.py" "$out/$name.png" "${size%x*}" "${size#*x}"
done <"$UI_ROOT/shots"
[[ ! -s $out/opened.txt ]] || { echo "addresses were opened without a confirmation:"; cat "$out/opened.txt"; exit 1; }
echo "dashboard screenshots in $out"
