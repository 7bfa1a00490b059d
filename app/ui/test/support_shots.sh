#!/usr/bin/env bash
# Photographs the support pages (invite rewards, tickets, the notice centre, the live chat)
# against the stand-in account service, in English and in Chinese, on a 1280x800 and an
# 800x600 display, into OUT_DIR/<display>/. Each run checks its window's item tree (a finding
# fails it). The remote configuration names a Chatra chat whose script the stand-in serves
# (LUNVO_CHAT_TEST_SCRIPT). A stub xdg-open first on PATH records any address handed to the
# browser into OUT_DIR/opened.txt (none may be opened here).
#   support_shots.sh LUNVO CORE OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lunvo=$1 core=$2 out=$3
source "$here/ui_env.sh"
ui_env_setup "$lunvo" "$core"
UI_ACCOUNT_ARGS="--chatra lunvo-test-chat" ui_account_setup
export LUNVO_CHAT_TEST_SCRIPT=$LUNVO_ACCOUNT_TEST_ENDPOINTS/chat/chatra.js
mkdir -p "$out" "$UI_ROOT/stub"
rm -rf "$out"/1280x800 "$out"/800x600
: >"$out/opened.txt"
cat >"$UI_ROOT/stub/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$out/opened.txt"
SH
chmod +x "$UI_ROOT/stub/xdg-open"
export PATH=$UI_ROOT/stub:$PATH
# The web engine under Xvfb: no GPU process.
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}"
grep -v -e '^#' -e '^[[:space:]]*$' "$here/support/shots.list" >"$UI_ROOT/shots"

cat >"$UI_ROOT/run.sh" <<SH
set -euo pipefail
to=\$1
mkdir -p "\$to"
while read -r name options; do
  for lang in en_US zh_CN; do
    shot=\$name-\${lang%_*}
    # The later --grab-delay of a line wins over the default.
    timeout 90 "$UI_BIN/Lunvo" --grab-screen="\$shot" --grab-to="\$to" --locale=\$lang --grab-delay=3000 \$options \
      </dev/null >"$UI_ROOT/\$shot.log" 2>&1 \
      || { echo "Lunvo failed for \$shot on \$(basename "\$to"):"; cat "$UI_ROOT/\$shot.log"; exit 1; }
  done
done <"$UI_ROOT/shots"
SH
status=0
for display in 1280x800 800x600; do
  xvfb-run -a -s "-screen 0 ${display}x24" bash "$UI_ROOT/run.sh" "$out/$display" || status=1
done
[ $status = 0 ] || exit 1
[ ! -s "$out/opened.txt" ] || { echo "an address was opened without a confirmation:"; cat "$out/opened.txt"; exit 1; }
echo "support screenshots in $out"
