#!/usr/bin/env bash
# Runs Lunvo under Xvfb and has it photograph itself after its first frame: every picture the
# *.list files of shots/ name (the frame, routes, screens and dialogs, in English and in
# Chinese) on a 1280x800 and on an 800x600 display, into OUT_DIR/<display>/; then, with an
# XEmbed tray (trayer) on the larger display, the screen with the tray menu open. Each run
# checks its window's item tree (a finding fails it); each picture is checked for its size (the
# window is as high as the display when that is lower than its own height) and for not being
# blank.
#   screenshots.sh LUNVO STAND_IN_CORE OUT_DIR [DISPLAY...]
# With displays named, only those are photographed (the tray menu with 1280x800), so that
# runs for different displays can go side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lunvo=$1 core=$2 out=$3
shift 3
displays="${*:-1280x800 800x600}"
source "$here/ui_env.sh"
ui_env_setup "$lunvo" "$core"
# The account service's node list and plan, for the screens that show locked nodes.
ui_account_setup
mkdir -p "$out"
if [[ " $displays " == *" 1280x800 "* ]]; then rm -f "$out/tray-menu.png"; fi
for display in $displays; do mkdir -p "$out/$display" && rm -f "$out/$display"/*.png; done

# NAME WIDTH HEIGHT OPTIONS... of every picture, comments and blank lines left out.
cat "$here"/shots/*.list | grep -v -e '^#' -e '^[[:space:]]*$' >"$UI_ROOT/shots"

cat >"$UI_ROOT/run.sh" <<SH
set -euo pipefail
to=\$1
shoot() { # name, then Lunvo's options
  local name=\$1; shift
  timeout 60 "$UI_BIN/Lunvo" --grab-screen="\$name" --grab-to="\$to" "\$@" </dev/null >"$UI_ROOT/\$name.log" 2>&1 \
    || { echo "Lunvo failed for \$name on \$(basename "\$to"):"; cat "$UI_ROOT/\$name.log"; exit 1; }
}
while read -r name width height options; do
  shoot "\$name" \$options
done < "$UI_ROOT/shots"
[ "\${2:-}" = tray ] || exit 0
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 28 \
  --transparent false --tint 0x303030 >"$UI_ROOT/trayer.log" 2>&1 &
tray=\$!
sleep 1
timeout 60 "$UI_BIN/Lunvo" --grab-tray-menu --grab-to="$out" --locale=en_US >"$UI_ROOT/tray.log" 2>&1 \
  || { echo "Lunvo failed for the tray menu:"; cat "$UI_ROOT/tray.log"; kill \$tray; exit 1; }
kill \$tray
SH
status=0
for display in $displays; do
  xvfb-run -a -s "-screen 0 ${display}x24" bash "$UI_ROOT/run.sh" "$out/$display" \
    $([ "$display" = 1280x800 ] && echo tray) || status=1
done
[ $status = 0 ] || exit 1

# The pictures are checked four at a time (each check decodes its whole PNG).
for display in $displays; do
  screen_height=${display#*x}
  while read -r name width height options; do
    echo "$out/$display/$name.png $width $((height < screen_height ? height : screen_height))"
  done < "$UI_ROOT/shots"
done | xargs -P 4 -n 3 python3 "$here/check_png.py"
if [[ " $displays " == *" 1280x800 "* ]]; then
  python3 "$here/check_png.py" "$out/tray-menu.png" 1280 800
  # The two languages must differ somewhere (the titles), the two routes too.
  cmp -s "$out/1280x800/frame-en.png" "$out/1280x800/frame-zh.png" && { echo "English and Chinese frames are identical"; exit 1; }
  cmp -s "$out/1280x800/frame-en.png" "$out/1280x800/page-en.png" && { echo "the two routes look identical"; exit 1; }
fi
echo "screenshots in $out"
