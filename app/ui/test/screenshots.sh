#!/usr/bin/env bash
# Runs Lunvo under Xvfb and has it photograph itself after its first frame: every picture the
# *.list files of shots/ name (the frame, routes and screens, in English and in Chinese), then,
# with an XEmbed tray (trayer) on the same display, the screen with the tray menu open. Each
# picture is checked for its size and for not being blank.
#   screenshots.sh LUNVO STAND_IN_CORE OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lunvo=$1 core=$2 out=$3
source "$here/ui_env.sh"
ui_env_setup "$lunvo" "$core"
# The account service's node list and plan, for the screens that show locked nodes.
ui_account_setup
mkdir -p "$out"
rm -f "$out"/*.png

# NAME WIDTH HEIGHT OPTIONS... of every picture, comments and blank lines left out.
cat "$here"/shots/*.list | grep -v -e '^#' -e '^[[:space:]]*$' >"$UI_ROOT/shots"

cat >"$UI_ROOT/run.sh" <<SH
set -euo pipefail
shoot() { # name, then Lunvo's options
  local name=\$1; shift
  timeout 60 "$UI_BIN/Lunvo" --grab-screen="\$name" --grab-to="$out" "\$@" </dev/null >"$UI_ROOT/\$name.log" 2>&1 \
    || { echo "Lunvo failed for \$name:"; cat "$UI_ROOT/\$name.log"; exit 1; }
}
while read -r name width height options; do
  shoot "\$name" \$options
done < "$UI_ROOT/shots"
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 28 \
  --transparent false --tint 0x303030 >"$UI_ROOT/trayer.log" 2>&1 &
tray=\$!
sleep 1
timeout 60 "$UI_BIN/Lunvo" --grab-tray-menu --grab-to="$out" --locale=en_US >"$UI_ROOT/tray.log" 2>&1 \
  || { echo "Lunvo failed for the tray menu:"; cat "$UI_ROOT/tray.log"; kill \$tray; exit 1; }
kill \$tray
SH
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$UI_ROOT/run.sh"

while read -r name width height options; do
  python3 "$here/check_png.py" "$out/$name.png" "$width" "$height"
done < "$UI_ROOT/shots"
python3 "$here/check_png.py" "$out/tray-menu.png" 1280 1024
# The two languages must differ somewhere (the titles), the two routes too.
cmp -s "$out/frame-en.png" "$out/frame-zh.png" && { echo "English and Chinese frames are identical"; exit 1; }
cmp -s "$out/frame-en.png" "$out/page-en.png" && { echo "the two routes look identical"; exit 1; }
echo "screenshots in $out"
