#!/bin/sh
# Runs the full-disk test binary ($1) with a 16 KiB tmpfs mounted at $2 in a private
# mount namespace of its own, so nothing of the host's mounts changes. Needs root.
set -eu
if [ "$(id -u)" != 0 ]; then
  # In CI (TOVREN_REQUIRE_NETNS=1) a missing prerequisite fails instead of skipping.
  [ "${TOVREN_REQUIRE_NETNS:-0}" != 1 ] || { echo "full-disk test needs root (mount namespace)" >&2; exit 1; }
  echo "full-disk test needs root (mount namespace): skipped"; exit 77
fi
binary=$1
mountpoint=$2
mkdir -p "$mountpoint"
exec unshare -m --propagation private sh -c '
  mount -t tmpfs -o size=16k,mode=0755 persist_full "$2" || exit 1
  exec "$1" "$2"' sh "$binary" "$mountpoint"
