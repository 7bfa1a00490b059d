#!/usr/bin/env bash
# Frame timing of the connections screen under Xvfb with Qt Quick's software renderer, while
# it shows N live connections (the stand-in core answers N connections that change with every
# fetch, about once a second) and the mouse wheel scrolls the list the whole time, so that a
# frame is due at nearly every tick of the animation timer. Prints the frames per second, the
# frame time (the render loop's polish, sync, render and swap) and the gap between two frames
# (which also holds each refresh's model update on the GUI thread): median, 99th percentile,
# worst, and how many went over 32 ms (the aim: none). The same run with 20 connections
# follows as the reference: what it also shows (a late frame on a loaded machine, a pause of
# the wheel) is not the cost of the long list.
#   uifps.sh LUNVO [SECONDS] [CONNECTIONS]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
lunvo=$1 seconds=${2:-20} count=${3:-2000}
source "$here/app/ui/test/ui_env.sh"
ui_env_setup "$lunvo" "$here/app/ui/test/stand_in_core.py"
mkdir -p "$UI_ROOT/no-data"

# One pass: run.sh CONNECTIONS NAME writes NAME.log (the frames) and NAME.window (when the
# scrolling started and ended, in seconds since the program started).
cat >"$UI_ROOT/run.sh" <<SH
set -euo pipefail
export QT_QUICK_BACKEND=software QT_LOGGING_RULES='qt.scenegraph.time.renderloop.debug=true'
export QT_MESSAGE_PATTERN='%{time process} %{message}'
export LUNVO_STAND_IN_CONNECTIONS=\$1 LUNVO_STAND_IN_DATA=$UI_ROOT/no-data
"$UI_BIN/Lunvo" --locale=en_US --screen=fragments/connection/ConnectionsView >"$UI_ROOT/\$2.log" 2>&1 &
app=\$!
started=\$(date +%s.%N)
wid=
for i in \$(seq 200); do
  wid=\$(xdotool search --onlyvisible --class Lunvo 2>/dev/null | head -1 || true)
  [ -n "\$wid" ] && break
  sleep 0.1
done
[ -n "\$wid" ] || { echo "no window"; cat "$UI_ROOT/\$2.log"; kill \$app; exit 1; }
sleep 4  # the first fetches
xdotool mousemove --window "\$wid" 195 450
from=\$(date +%s.%N)
end=\$(( \$(date +%s) + $seconds ))
while [ "\$(date +%s)" -lt "\$end" ]; do
  xdotool click --repeat 15 --delay 40 5
  xdotool click --repeat 15 --delay 40 4
done
to=\$(date +%s.%N)
kill \$app
wait \$app || true
awk -v s="\$started" -v a="\$from" -v b="\$to" 'BEGIN { printf "%.3f %.3f\\n", a - s, b - s }' >"$UI_ROOT/\$2.window"
SH
cat >"$UI_ROOT/both.sh" <<SH
set -euo pipefail
bash "$UI_ROOT/run.sh" $count measured
bash "$UI_ROOT/run.sh" 20 reference
SH
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$UI_ROOT/both.sh"
python3 - "$UI_ROOT" "$count" <<'PY'
import re, sys
root, count = sys.argv[1], int(sys.argv[2])

def stats(values):
    v = sorted(values)
    pick = lambda q: v[min(len(v) - 1, int(q * len(v)))]
    return "median %.1f ms, p99 %.1f ms, worst %.1f ms, over 32 ms: %d of %d" % (
        pick(0.5), pick(0.99), v[-1], sum(1 for x in v if x > 32), len(v))

def report(name, connections):
    start, stop = map(float, open("%s/%s.window" % (root, name)).read().split())
    frames = []  # (seconds since the program started, frame time in ms)
    for line in open("%s/%s.log" % (root, name), errors="replace"):
        m = re.match(r"\s*([0-9.]+) .*[Ff]rame rendered.* in ([0-9.]+)\s*ms", line)
        if m:
            frames.append((float(m.group(1)), float(m.group(2))))
    inside = [f for f in frames if start <= f[0] <= stop]
    if len(inside) < 2:
        sys.exit("%s: no frame timing in the log (%d frames in all)" % (name, len(frames)))
    times = [t for t, _ in inside]
    gaps = [(b - a) * 1000 for a, b in zip(times, times[1:])]
    print("%s: %d live connections refreshed about once a second, scrolled for %.1f s" % (name, connections, stop - start))
    print("  frames per second: %.1f" % ((len(inside) - 1) / (times[-1] - times[0])))
    print("  frame time: " + stats([ms for _, ms in inside]))
    print("  frame gap:  " + stats(gaps))

print("connections screen under Xvfb, software renderer")
report("measured", count)
report("reference", 20)
print("load average: " + " ".join(open("/proc/loadavg").read().split()[:3]))
PY
