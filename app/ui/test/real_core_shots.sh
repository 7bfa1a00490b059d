#!/usr/bin/env bash
# Pictures of the proxies screen with the real LunvoCore on a loopback profile: two select
# groups and a URL-test group whose health check measures its nodes through a local HTTP
# proxy (tinyproxy) against a local test address, a dead SOCKS node that times out, one never
# tested, and the locked nodes under the tabs. Then every other screen of the picture lists
# (shots/*.list) with the same core, while requests run through its mixed port and one of them
# stays open, so that the live screens have rows. Each picture is checked for its size and for
# not being blank, and the core must have measured through the proxy.
#   real_core_shots.sh LUNVO LUNVOCORE OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lunvo=$1 core=$2 out=$3
source "$here/ui_env.sh"
ui_env_setup "$lunvo" "$core"
ui_account_setup
mkdir -p "$out"
{ read -r web; read -r proxy; read -r dead; read -r mixed; } < <(ui_free_port 4)
url="http://127.0.0.1:$web/generate_204"

# The test address: 204 for every request, each one counted in a file.
cat >"$UI_ROOT/web.py" <<PY
import http.server
import time
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open("$UI_ROOT/web.count", "a") as f: f.write("x")
        if self.path == "/slow":  # a download that stays open: a row of the connections screen
            self.send_response(200); self.send_header("Content-Length", "1000000"); self.end_headers()
            for _ in range(120):
                self.wfile.write(b"x" * 100); self.wfile.flush(); time.sleep(0.5)
            return
        self.send_response(204); self.end_headers()
    do_HEAD = do_GET
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", $web), H).serve_forever()
PY
python3 "$UI_ROOT/web.py" &
web_pid=$!
printf 'Port %s\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 50\nLogLevel Error\n' "$proxy" >"$UI_ROOT/tinyproxy.conf"
tinyproxy -d -c "$UI_ROOT/tinyproxy.conf" >"$UI_ROOT/tinyproxy.log" 2>&1 &
proxy_pid=$!
trap 'ui_env_cleanup $web_pid $proxy_pid' EXIT

# The application's stored state: one local profile, current, the test address, and the
# proxy started at launch (so that the mixed port listens and the live screens have rows).
data=$XDG_DATA_HOME/Lunvo
id=1700000000001
mkdir -p "$data/profiles"
cat >"$data/profiles/$id.yaml" <<YAML
proxies:
  - {name: HK01, type: http, server: 127.0.0.1, port: $proxy}
  - {name: 香港-02, type: http, server: 127.0.0.1, port: $proxy}
  - {name: Japan Tokyo 03, type: http, server: 127.0.0.1, port: $proxy}
  - {name: US-West 01, type: socks5, server: 127.0.0.1, port: $dead}
  - {name: London UK, type: socks5, server: 127.0.0.1, port: $dead}
proxy-groups:
  - {name: Proxy, type: select, proxies: [HK01, 香港-02, Japan Tokyo 03, US-West 01, London UK, Auto, DIRECT]}
  - {name: Streaming, type: select, proxies: [Japan Tokyo 03, US-West 01, DIRECT]}
  - {name: Auto, type: url-test, url: "$url", interval: 300, lazy: false, timeout: 2000,
     proxies: [HK01, 香港-02, Japan Tokyo 03, US-West 01]}
rules:
  - MATCH,Proxy
YAML
python3 - "$data/shared_preferences.json" "$id" "$url" "$mixed" <<'PY'
import json, sys
path, pid, url, mixed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
config = {"appSetting": {"testUrl": url, "autoRun": True},
          "profiles": [{"id": pid, "label": "loopback", "autoUpdateDuration": 86400000000, "autoUpdate": False}],
          "currentProfileId": pid,
          "patchTarvoConfig": {"mixed-port": mixed}}
json.dump({"config": json.dumps(config)}, open(path, "w"))
PY

# The other screens: every picture of the lists but the shell's own, named "core-NAME".
cat "$here"/shots/*.list | grep -v -e '^#' -e '^[[:space:]]*$' | grep -e '--screen=' -e '--route=' |
  grep -v -e '^proxies-' >"$UI_ROOT/shots"

cat >"$UI_ROOT/run.sh" <<SH
set -euo pipefail
for locale in en_US zh_CN; do
  name=proxies-core-\${locale%%_*}
  timeout 60 "$UI_BIN/Lunvo" --grab-screen=\$name --grab-to="$out" --locale=\$locale \
    --screen=fragments/proxies/ProxiesView --grab-delay=5000 </dev/null >"$UI_ROOT/\$name.log" 2>&1 \
    || { echo "Lunvo failed for \$name:"; cat "$UI_ROOT/\$name.log"; exit 1; }
done
# Traffic through the core while the other screens are taken: short requests, and one that
# stays open.
( while :; do
    curl -s -o /dev/null -m 2 -x "http://127.0.0.1:$mixed" "$url" || true
    curl -s -o /dev/null -m 60 -x "http://127.0.0.1:$mixed" "http://127.0.0.1:$web/slow" &
    sleep 1
  done ) >/dev/null 2>&1 &
traffic=\$!
while read -r name width height options; do
  timeout 60 "$UI_BIN/Lunvo" --grab-screen=core-\$name --grab-to="$out" \$options --grab-delay=2500 \
    </dev/null >"$UI_ROOT/core-\$name.log" 2>&1 \
    || { echo "Lunvo failed for core-\$name:"; cat "$UI_ROOT/core-\$name.log"; kill \$traffic; exit 1; }
done < "$UI_ROOT/shots"
kill \$traffic
pkill -f -- "-x http://127.0.0.1:$mixed" || true
SH
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$UI_ROOT/run.sh"
for name in proxies-core-en proxies-core-zh; do
  python3 "$here/check_png.py" "$out/$name.png" 390 844
  if grep -q "更新代理组失败" "$UI_ROOT/$name.log"; then
    echo "$name: the core gave no groups"; cat "$UI_ROOT/$name.log"; exit 1
  fi
done
while read -r name width height options; do
  python3 "$here/check_png.py" "$out/core-$name.png" "$width" "$height"
done < "$UI_ROOT/shots"
[ -s "$UI_ROOT/web.count" ] || { echo "the core never reached the test address through the proxy"; exit 1; }
cmp -s "$out/proxies-core-en.png" "$out/proxies-core-zh.png" && { echo "English and Chinese pictures are identical"; exit 1; }
echo "real-core pictures in $out"
