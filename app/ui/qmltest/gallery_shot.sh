#!/bin/bash
# Draws the kit gallery under Xvfb, alone, with a dialog open and with a list editor page,
# and checks each picture: 390 x 844 and not blank.
#   gallery_shot.sh GALLERY OUTPUT.png CHECK_PNG
set -euo pipefail
gallery=$1 output=$2 check=$3
mkdir -p "$(dirname "$output")"
rm -f "$output"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
for scene in "" dialog editor; do
  shot=$output
  [ -n "$scene" ] && shot=${output%.png}_$scene.png
  timeout 60 xvfb-run -a -s "-screen 0 1024x900x24" "$gallery" "$shot" $scene
  python3 "$check" "$shot" 390 844
done
