#!/usr/bin/env bash
# Runs a test program against a keyring of its own, never the user's.
#
#   KeyringSession.sh live   PROGRAM [ARGS...]
#       a private D-Bus session with gnome-keyring's Secret Service, its login
#       collection created and unlocked with a throw-away password, below a
#       temporary HOME and XDG_RUNTIME_DIR
#   KeyringSession.sh absent PROGRAM [ARGS...]
#       no session bus at all (the address points nowhere and DISPLAY is empty,
#       so D-Bus does not autolaunch one)
#
# The program sees OMBRIX_KEYRING_SESSION=live or absent. Everything lives in
# one temporary folder that is removed afterwards; the bus and the keyring
# daemon end with the session.
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  # Inside the private bus: start the keyring daemon, then the program.
  shift
  if ! printf '%s' "ombrix-test-keyring" |
      gnome-keyring-daemon --unlock --components=secrets >"$OMBRIX_KEYRING_TMP/daemon.env"; then
    echo "KeyringSession: gnome-keyring-daemon did not start" >&2
    exit 1
  fi
  exec "$@"
fi

mode=${1:?usage: KeyringSession.sh live|absent PROGRAM [ARGS...]}
shift
[ $# -gt 0 ] || { echo "KeyringSession: no program given" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/home" "$tmp/runtime"

export HOME="$tmp/home"
export XDG_RUNTIME_DIR="$tmp/runtime"
export OMBRIX_KEYRING_TMP="$tmp"
export OMBRIX_KEYRING_SESSION="$mode"
export DISPLAY=
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS \
  GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

case "$mode" in
  live)
    for tool in dbus-run-session gnome-keyring-daemon; do
      command -v "$tool" >/dev/null || { echo "KeyringSession: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
    done
    # Also bounded here: a keyring that hangs must not stall the suite.
    timeout --kill-after=10 240 dbus-run-session -- bash "$0" --inside "$@" </dev/null
    ;;
  absent)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/runtime/no-bus"
    "$@" </dev/null
    ;;
  *)
    echo "KeyringSession: unknown mode '$mode' (live or absent)" >&2
    exit 2
    ;;
esac
