#!/usr/bin/env bash
# Start-up of the desktop application under Xvfb: the time from starting the process to its
# first drawn frame, and its resident memory then, over several fresh starts (a new home each
# time, so every start is a first start). The core is the LunvoCore beside the program unless
# one is given.
#   appstart.sh LUNVO [ROUNDS] [CORE]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
lunvo=$1 rounds=${2:-5} core=${3:-$(dirname "$1")/LunvoCore}
[ -x "$core" ] || { echo "no core at $core (build LunvoCore, or give one)" >&2; exit 2; }
source "$here/app/ui/test/ui_env.sh"

cat >/tmp/lunvo-appstart.$$.sh <<'SH'
set -euo pipefail
lunvo=$1 core=$2 rounds=$3 here=$4
source "$here/app/ui/test/ui_env.sh"
for i in $(seq "$rounds"); do
  (
    ui_env_setup "$lunvo" "$core"
    start=$(date +%s%N)
    line=$(timeout 60 "$UI_BIN/Lunvo" --report-first-frame 2>/dev/null | grep first-frame-realtime-ns)
    frame=${line#first-frame-realtime-ns=}
    frame=${frame%% *}
    rss=${line##*rss-kib=}
    echo "$(( (frame - start) / 1000000 )) $(( rss / 1024 ))"
  )
done
SH
results=$(xvfb-run -a -s "-screen 0 1280x1024x24" bash /tmp/lunvo-appstart.$$.sh "$lunvo" "$core" "$rounds" "$here")
rm -f /tmp/lunvo-appstart.$$.sh
echo "$results" | awk '{ print "round " NR ": first frame after " $1 " ms, resident " $2 " MiB" }'
echo "$results" | sort -n | awk '{ t[NR] = $1; m[NR] = $2 } END {
  mid = int((NR + 1) / 2)
  printf "median first frame: %d ms (aim <= 400 ms); resident memory then: %d MiB (aim <= 120 MiB)\n", t[mid], m[mid] }'
