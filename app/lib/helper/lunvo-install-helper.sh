#!/bin/sh
# Installs LunvoHelperService for one user. Runs as root: the application starts it through
# pkexec, from its own root-owned folder, and waits for it.
#   lunvo-install-helper.sh SOURCE_DIR INSTALL_DIR UID [UNIT_DIR [TOKEN_FILE]]
# SOURCE_DIR holds LunvoHelperService, LunvoCore and LunvoHelperService.service; they are copied
# into INSTALL_DIR, which must be root's alone up to / (the helper starts no other core). The
# unit goes to UNIT_DIR (/etc/systemd/system) with a drop-in naming UID as the one user served
# besides root and the user the core runs as. The old token file (TOKEN_FILE,
# /var/lib/LunvoHelperService/token) is removed, so the helper writes a fresh one at start.
# Exit status: 0 installed and started; 2 bad arguments; 3 port busy (another program holds
# 127.0.0.1:53725; it is left alone); 4 files or unit could not be written; 5 systemctl failed.
set -u
service=LunvoHelperService
port=53725

if [ $# -lt 3 ] || [ $# -gt 5 ]; then
  echo "usage: $0 SOURCE_DIR INSTALL_DIR UID [UNIT_DIR [TOKEN_FILE]]" >&2
  exit 2
fi
src=$1
dest=$2
uid=$3
unit_dir=${4:-/etc/systemd/system}
token_file=${5:-/var/lib/$service/token}
case "$uid" in '' | *[!0-9]*) echo "not a user id: $uid" >&2; exit 2 ;; esac
for p in "$src" "$dest" "$unit_dir" "$token_file"; do
  case "$p" in /*) ;; *) echo "not an absolute path: $p" >&2; exit 2 ;; esac
done
if ! getent passwd "$uid" >/dev/null; then
  echo "no user with id $uid" >&2
  exit 2
fi
for f in $service LunvoCore $service.service; do
  if [ ! -f "$src/$f" ]; then
    echo "missing $src/$f" >&2
    exit 4
  fi
done

# Our own helper is stopped by its unit; whatever still listens on the port is ended only when
# it runs one of our helper executables, and otherwise reported.
systemctl stop "$service" >/dev/null 2>&1 || true
listeners=$(ss -Hltnp "sport = :$port" 2>/dev/null)
if [ -n "$listeners" ]; then
  pids=$(printf '%s\n' "$listeners" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u)
  if [ -z "$pids" ]; then
    echo "port busy: 127.0.0.1:$port is held by a socket of no process" >&2
    exit 3
  fi
  for pid in $pids; do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
    exe=${exe% (deleted)}
    if [ "$exe" != "$dest/$service" ] && [ "$exe" != "$src/$service" ]; then
      echo "port busy: 127.0.0.1:$port is held by ${exe:-process $pid} (pid $pid)" >&2
      exit 3
    fi
  done
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do
    n=0
    while kill -0 "$pid" 2>/dev/null && [ $n -lt 30 ]; do sleep 0.1; n=$((n + 1)); done
    kill -9 "$pid" 2>/dev/null || true
  done
fi

# The install folder and every folder above it: root's, writable by nobody else.
if ! install -d -o root -g root -m 0755 "$dest"; then exit 4; fi
d=$dest
while :; do
  set -- $(stat -c '%u %a' "$d")
  if [ "$1" != 0 ] || [ $(( 0$2 & 022 )) -ne 0 ]; then
    echo "$d must be owned by root and writable by nobody else" >&2
    exit 4
  fi
  [ "$d" = / ] && break
  d=$(dirname "$d")
done
for f in $service LunvoCore; do
  install -o root -g root -m 0755 "$src/$f" "$dest/.$f.new" && mv -f "$dest/.$f.new" "$dest/$f" || exit 4
done

mkdir -p "$unit_dir/$service.service.d" || exit 4
sed "s|^ExecStart=.*|ExecStart=$dest/$service|" "$src/$service.service" >"$unit_dir/.$service.service.new" &&
  chmod 0644 "$unit_dir/.$service.service.new" &&
  mv -f "$unit_dir/.$service.service.new" "$unit_dir/$service.service" || exit 4
cat >"$unit_dir/$service.service.d/.user.conf.new" <<UNIT || exit 4
# Written by the application's helper installation: the one user served besides root, and the
# user every core runs as.
[Service]
Environment=LUNVO_HELPER_ALLOWED_UID=$uid
Environment=LUNVO_HELPER_TOKEN_FILE=$token_file
UNIT
chmod 0644 "$unit_dir/$service.service.d/.user.conf.new" &&
  mv -f "$unit_dir/$service.service.d/.user.conf.new" "$unit_dir/$service.service.d/user.conf" || exit 4
rm -f "$token_file"

if ! { systemctl daemon-reload && systemctl enable --now "$service"; }; then
  echo "systemctl could not start $service" >&2
  exit 5
fi
exit 0
