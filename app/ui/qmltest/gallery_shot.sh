#!/bin/bash
# Draws the kit gallery under Xvfb and checks the picture: 390 x 844 and not blank.
#   gallery_shot.sh GALLERY OUTPUT.png CHECK_PNG
set -euo pipefail
gallery=$1 output=$2 check=$3
mkdir -p "$(dirname "$output")"
rm -f "$output"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
timeout 60 xvfb-run -a -s "-screen 0 1024x900x24" "$gallery" "$output"
python3 "$check" "$output" 390 844
