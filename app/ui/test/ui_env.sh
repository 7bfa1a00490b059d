# Sourced by the window tests: a private home (data, configuration, runtime folders) and a
# folder holding a hard link to the application beside a stand-in core, so that the
# application finds "LunvoCore" next to itself as it does when installed.
#   ui_env_setup LUNVO STAND_IN_CORE     sets UI_ROOT, UI_BIN and exports the XDG variables
ui_env_setup() {
  UI_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/lunvo-ui.XXXXXX")
  UI_BIN=$UI_ROOT/bin
  # For the scripts the tests run under their X server, which source this file again.
  export UI_ENV_SH=${BASH_SOURCE[0]}
  mkdir -p "$UI_BIN/assets/data" "$UI_ROOT/home" "$UI_ROOT/data" "$UI_ROOT/config" "$UI_ROOT/cache" "$UI_ROOT/run"
  chmod 700 "$UI_ROOT/run"
  ln "$1" "$UI_BIN/Lunvo" 2>/dev/null || cp "$1" "$UI_BIN/Lunvo"
  ln -s "$(readlink -f "$2")" "$UI_BIN/LunvoCore"
  for f in geoip.ulvidb GeoIP.dat GeoSite.dat ASN.mmdb; do : >"$UI_BIN/assets/data/$f"; done
  export HOME=$UI_ROOT/home XDG_DATA_HOME=$UI_ROOT/data XDG_CONFIG_HOME=$UI_ROOT/config \
    XDG_CACHE_HOME=$UI_ROOT/cache XDG_RUNTIME_DIR=$UI_ROOT/run
  unset QT_QPA_PLATFORM WAYLAND_DISPLAY
  # No session bus: the secret store answers at once from the preference file (on an X
  # display libsecret would start a bus whose keyring can wait on a prompt nobody answers).
  export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus
  trap 'ui_env_cleanup' EXIT
}

# Ends the given processes and waits for them (each for at most 5 s), then removes the private
# home. A process outside the list can still write into it a moment longer (the application's
# core ends once its socket closes, the request-log poller's last fetch finishes), so the removal
# is tried again for a few seconds before it counts as failed.
#   ui_env_cleanup [PID...]
ui_env_cleanup() {
  local pid
  kill "$@" 2>/dev/null || true
  for pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  for _ in $(seq 50); do rm -rf "$UI_ROOT" 2>/dev/null && return 0; sleep 0.1; done
  rm -rf "$UI_ROOT"
}

# Prints the id of the first window named NAME once one is found whose geometry can be read,
# searching for at most SECONDS. A search walks every window of the display and fails outright
# (BadWindow) when one of them is destroyed under it, so a failed search is only tried again.
#   ui_window SECONDS NAME
ui_window() {
  local id
  for _ in $(seq $(($1 * 10))); do
    id=$(xdotool search --name "$2" 2>/dev/null | head -1) || id=
    if [[ -n $id ]] && xdotool getwindowgeometry "$id" >/dev/null 2>&1; then echo "$id"; return 0; fi
    sleep 0.1
  done
  echo "no window named $2 after $1 s" >&2
  return 1
}

# The application, ended and waited for (killed after 10 s): what it still writes while it stops
# lands before the private home is removed. Called from the shell that started it.
#   ui_stop_app PID
ui_stop_app() {
  kill "$1" 2>/dev/null || return 0
  (sleep 10; kill -9 "$1" 2>/dev/null) </dev/null >/dev/null 2>&1 &
  local killer=$!
  wait "$1" 2>/dev/null || true
  kill "$killer" 2>/dev/null || true
}
