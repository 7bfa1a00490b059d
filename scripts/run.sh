#!/usr/bin/env bash
# Set-up, build, then start the application. On a desktop (DISPLAY or WAYLAND_DISPLAY set) that
# is Lunvo, the window and tray icon, which starts its own LunvoCore. Without a display it is
# LunvoCore driven as the application would drive it: a mixed proxy port on 127.0.0.1:7890
# with a default profile. Ctrl-C ends either.
#   scripts/run.sh [mixed-port] [home-directory]   (the arguments apply to the headless core)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh plain
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec build/app/ui/Lunvo
fi
exec bash scripts/run-core.sh "$@"
