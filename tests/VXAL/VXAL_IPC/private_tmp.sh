#!/bin/sh
# Runs a command with a private, empty /tmp (its own mount namespace), so that a test can
# use the daemon's fixed ids without meeting a real player's FIFOs. Everything the
# command starts (the stand-in player too) shares that /tmp. Exit 77: cannot run here.
if [ "$(id -u)" != 0 ] && ! unshare -rm true 2>/dev/null; then
  echo "private_tmp: needs root or user namespaces"
  exit 77
fi
flags=-m
[ "$(id -u)" = 0 ] || flags=-rm
exec unshare $flags --propagation private sh -c 'mount -t tmpfs tovren-ipc /tmp && TOVREN_PRIVATE_TMP=1 exec "$@"' sh "$@"
