#!/usr/bin/env bash
# run_e2e.sh GROUP with the whole run on one CPU, the first this process may run on. The
# daemon then runs its web loop on one thread, where a handler that waited for another
# completion of the same loop would hang; its log must say so, or nothing was tested.
#
#   one_cpu.sh GROUP        (environment as for run_e2e.sh; TOVREN_RUN_STATE is needed)
set -uo pipefail
group=${1:?"usage: one_cpu.sh GROUP (a group of stories.txt)"}
state=${TOVREN_RUN_STATE:?"one_cpu.sh: TOVREN_RUN_STATE names no state folder"}
here=$(cd "$(dirname "$0")" && pwd)
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
taskset -c "$cpu" "$here/run_e2e.sh" "$group"
status=$?
[ $status = 0 ] || exit $status
if ! grep -aqE "Web loop threads: 1( |$)" "$state/daemon.log"; then
  echo "one_cpu.sh: the daemon on CPU $cpu did not run its web loop on one thread:" >&2
  grep -a "Web loop threads" "$state/daemon.log" >&2
  exit 1
fi
echo "end to end ($group) on CPU $cpu, one web loop thread: passed"
