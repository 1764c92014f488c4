#!/usr/bin/env bash
# Builds and runs every test. Tests run inside a private D-Bus session with
# an unlocked gnome-keyring, under a throwaway HOME, so nothing touches the
# user's real keyring or folders.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
export VELMORA_TEST_HOME
VELMORA_TEST_HOME=$(mktemp -d)
trap 'rm -rf "$VELMORA_TEST_HOME"' EXIT
export HOME="$VELMORA_TEST_HOME" XDG_DATA_HOME="$VELMORA_TEST_HOME/data" \
  XDG_CONFIG_HOME="$VELMORA_TEST_HOME/config" XDG_CACHE_HOME="$VELMORA_TEST_HOME/cache"
unset XDG_RUNTIME_DIR DISPLAY
dbus-run-session -- bash -c '
  echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon claims its bus name after the command returns; a client that
  # came first would have the bus start a second, locked daemon.
  n=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    n=$((n+1)); [ $n -gt 200 ] && { echo "keyring daemon did not start" >&2; exit 1; }
    sleep 0.05
  done
  cd build && ctest --output-on-failure --timeout 600 -j2 "$@"
' bash "$@" 2> >(grep -v "Failed to set fd limit" >&2)
