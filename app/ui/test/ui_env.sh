# Sourced by the window tests: a private home (data, configuration, runtime folders) and a
# folder holding a hard link to the application beside a stand-in core, so that the
# application finds "LunvoCore" next to itself as it does when installed.
#   ui_env_setup LUNVO STAND_IN_CORE     sets UI_ROOT, UI_BIN and exports the XDG variables
ui_env_setup() {
  UI_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/lunvo-ui.XXXXXX")
  UI_BIN=$UI_ROOT/bin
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
  trap 'rm -rf "$UI_ROOT"' EXIT
}
