#!/usr/bin/env bash
# Soak of every protocol server under unauthenticated load: one LunvoCore with a listener of
# each server kind on loopback, attacked for a fixed time (XHTTP holders and posts, HTTP/2 and
# gRPC holders, a forged-Initial flood at TUIC, a slow flood at every TCP listener) while a
# second LunvoCore fetches a small file through each listener every second. Prints the attacked
# core's peak resident memory, its descriptors before, at the peak and after the attack, and the
# legitimate clients' success per server kind.
#   soak.sh LUNVOCORE [SECONDS] [INITIALS-PER-SECOND] [SLOW-CONNECTIONS-PER-LISTENER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
core=$1
shift
[ -x "$core" ] || { echo "no core at $core" >&2; exit 2; }
exec python3 "$here/soak.py" "$core" "$@"
