#!/usr/bin/env bash
# The proxies screen under Xvfb, driven by mouse events on the real window (see
# proxies_input_test.cpp) against the stand-in core, which logs what it receives.
#   proxies_input.sh PROXIES_INPUT_TEST STAND_IN_CORE [PICTURES_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/ui_env.sh"
ui_env_setup "$1" "$2"
export LUNVO_STAND_IN_LOG=$UI_ROOT/core-received.jsonl
ui_account_setup
if [ -n "${3:-}" ]; then
  mkdir -p "$3"
  export LUNVO_INPUT_SHOTS=$(cd "$3" && pwd)
fi
: >"$LUNVO_STAND_IN_LOG"
set +e
timeout 90 xvfb-run -a -s "-screen 0 1280x1024x24" "$UI_BIN/Lunvo" --locale=en_US \
  --screen=fragments/proxies/ProxiesView </dev/null >"$UI_ROOT/run.log" 2>&1
status=$?
set -e
grep -E "^(ok|PASS|FAIL|before|after|changeProxy|picture)" "$UI_ROOT/run.log" || true
if [ "$status" != 0 ]; then
  echo "status $status"
  tail -n 40 "$UI_ROOT/run.log"
  exit 1
fi
grep -q "^PASS" "$UI_ROOT/run.log"
if [ -n "${3:-}" ]; then
  for name in proxies-resorted-en proxies-locked-en proxies-upgrade-en; do
    python3 "$here/check_png.py" "$LUNVO_INPUT_SHOTS/$name.png" 390 844
  done
fi
