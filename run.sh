#!/usr/bin/env bash
# Installs what is missing, builds, has the program make a mail-store profile with a local post
# office on the first start, and starts Quorvel with its window shown ("gui"). Without a display it runs with
# the tray icon alone (offscreen), and keeps running until it is ended (Ctrl+C, SIGTERM).
# "demo" instead runs the two-computer demonstration of scripts/demo.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"

# "./run.sh demo": two computers on this machine share a calendar (see scripts/demo).
if [ "${1:-}" = demo ]; then
  shift
  exec scripts/demo "$@"
fi

data="${XDG_DATA_HOME:-$HOME/.local/share}"
profile="${MAILSTORE_PROFILE:-$data/Drumel/Mail/default}"
if [ ! -f "$profile/profile.ini" ]; then
  # With the address given, the program's first start makes the profile without asking: the post
  # office, and the folders as files below $data/Drumel/Folders/ (see app/README.md).
  export QUORVEL_ADDRESS="${QUORVEL_ADDRESS:-$(id -un)@$(hostname)}"
  echo "Quorvel makes the mail profile $profile for $QUORVEL_ADDRESS (post office" \
    "$data/Drumel/PostOffice, folders in $data/Drumel/Folders/)."
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  exec build/bin/Quorvel "$@"
fi
exec build/bin/Quorvel gui "$@"
