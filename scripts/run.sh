#!/usr/bin/env bash
# Set-up, build, then start LunvoCore driven as the desktop application would drive it (until
# that application's screens exist): a mixed proxy port on 127.0.0.1:7890 with a default
# profile. Ctrl-C ends it.
#   scripts/run.sh [mixed-port] [home-directory]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh plain
exec bash scripts/run-core.sh "$@"
