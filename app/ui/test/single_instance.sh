#!/usr/bin/env bash
# Two starts of Lunvo for the same user: the second hands its link to the first, ends at once
# with status 0 without starting a core of its own, and leaves the first (and its core) running.
#   single_instance.sh LUNVO STAND_IN_CORE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/ui_env.sh"
ui_env_setup "$1" "$2"

cat >"$UI_ROOT/run.sh" <<SH
set -euo pipefail
"$UI_BIN/Lunvo" >"$UI_ROOT/first.log" 2>&1 &
first=\$!
for i in \$(seq 100); do
  grep -q "core service listening" "$UI_ROOT/first.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "core service listening" "$UI_ROOT/first.log" || { echo "the first instance never started"; cat "$UI_ROOT/first.log"; exit 1; }
set +e
timeout 20 "$UI_BIN/Lunvo" "lunvo://install-config?url=https%3A%2F%2Fexample.com%2Fsub" >"$UI_ROOT/second.log" 2>&1
status=\$?
set -e
echo "second instance status: \$status"
cat "$UI_ROOT/second.log"
[ "\$status" = 0 ] || exit 1
grep -q "core service" "$UI_ROOT/second.log" && { echo "the second instance started a core service"; exit 1; }
sleep 0.5
kill -0 \$first || { echo "the first instance ended"; cat "$UI_ROOT/first.log"; exit 1; }
grep -qF "link from a second start: lunvo://install-config?url=https%3A%2F%2Fexample.com%2Fsub" "$UI_ROOT/first.log" \
  || { echo "the first instance never received the link"; cat "$UI_ROOT/first.log"; exit 1; }
grep -q "handed over to it" "$UI_ROOT/second.log" || { echo "the second instance was not acknowledged"; exit 1; }
pgrep -f "$UI_BIN/LunvoCore" >/dev/null || { echo "the first instance's core is gone"; exit 1; }
kill \$first
wait \$first || true
SH
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$UI_ROOT/run.sh"
