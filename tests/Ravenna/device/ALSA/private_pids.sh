#!/bin/sh
# Runs a command as PID 1 of a private PID namespace with its own /proc, in a private mount
# namespace. The /proc it came from stays visible at /mnt (exported as TOVREN_HOST_PROC),
# so that the command can still enter the other netns hosts by their process ids.
#   private_pids.sh <command...>
set -e
exec unshare -m sh -c '
  mount --bind /proc /mnt
  export TOVREN_HOST_PROC=/mnt
  exec unshare -pf --mount-proc "$@"' private_pids "$@"
