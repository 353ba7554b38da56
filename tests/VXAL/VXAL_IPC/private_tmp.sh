#!/bin/sh
# Runs a command with a private, empty /tmp (its own mount namespace), so that a test can
# use the daemon's fixed ids without meeting a real player's FIFOs. Everything the
# command starts (the stand-in player too) shares that /tmp. Exit 77: cannot run here.
#
#   private_tmp.sh [--keep DIR]... CMD...
#
# Each DIR (the checkout, the build) that lies under /tmp is bound into the private /tmp at
# its own path, so that a checkout there still finds its programs and scripts.
if [ "$(id -u)" != 0 ] && ! unshare -rm true 2>/dev/null; then
  echo "private_tmp: needs root or user namespaces"
  # Where the run requires the namespace tests (CI), not running is a failure.
  [ "${TOVREN_REQUIRE_NETNS:-0}" = 1 ] && exit 1
  exit 77
fi
flags=-m
[ "$(id -u)" = 0 ] || flags=-rm
# Inside the new mount namespace: each kept folder is opened (descriptors 3 to 9: sh
# redirects one digit) before the tmpfs hides it, and bound from its descriptor (mount -c:
# its path would name the new, empty /tmp); then the working folder is entered again by its
# name, inside the bound view.
# shellcheck disable=SC2016
exec unshare $flags --propagation private sh -c '
  max_keep=7
  count=0
  while [ "${1:-}" = --keep ]; do
    [ $# -ge 2 ] || { echo "private_tmp: --keep needs a folder" >&2; exit 2; }
    dir=$(realpath -e "$2") || { echo "private_tmp: no folder $2" >&2; exit 2; }
    shift 2
    case $dir in
    /tmp/*) ;;
    *) continue ;;  # outside /tmp: seen as it is
    esac
    count=$((count + 1))
    [ "$count" -le "$max_keep" ] || { echo "private_tmp: more than $max_keep folders to keep" >&2; exit 2; }
    eval "exec $((count + 2))<\"\$dir\"" || exit 1
    eval "keep_$count=\$dir"
  done
  [ $# -ge 1 ] || { echo "usage: private_tmp.sh [--keep DIR]... CMD..." >&2; exit 2; }
  mount -t tmpfs tovren-ipc /tmp || exit 1
  i=1
  while [ "$i" -le "$count" ]; do
    eval "dir=\$keep_$i"
    mkdir -p "$dir" && mount -c --bind "/proc/self/fd/$((i + 2))" "$dir" || {
      echo "private_tmp: cannot bind $dir into the private /tmp" >&2; exit 1; }
    eval "exec $((i + 2))<&-"
    i=$((i + 1))
  done
  case $PWD in /tmp/*) cd "$PWD" 2>/dev/null || true ;; esac
  TOVREN_PRIVATE_TMP=1 exec "$@"' sh "$@"
