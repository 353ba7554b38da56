#!/bin/sh
# Runs a command in a UTS namespace of its own under the host name given first (the daemon
# reads its serial number from a host name such as ZUDURUVAROD-123456). Exit 77: cannot.
if [ "$(id -u)" != 0 ]; then
  # In CI (TOVREN_REQUIRE_NETNS=1) a missing prerequisite fails instead of skipping.
  [ "${TOVREN_REQUIRE_NETNS:-0}" != 1 ] || { echo "pairing_host: needs root for a UTS namespace" >&2; exit 1; }
  echo "pairing_host: needs root for a UTS namespace (skipped)"
  exit 77
fi
name=$1
shift
exec unshare -u sh -c 'hostname "$0" && exec "$@"' "$name" "$@"
