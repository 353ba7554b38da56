#!/usr/bin/env bash
# The daemon end to end, as a user runs it: `scripts/run start` in a network namespace with
# its far end in a second one (nothing of the host is touched), the stories of one group of
# stories.txt in order, `scripts/run stop`, then the end checks: "SIGINT caught" and status 0, the
# simulated driver saw the ALSA side stopped (1) and then the link closed (21), no process
# of the run left, no sanitizer report in the logs; then the stories' own checks.
#
#   run_e2e.sh GROUP
# Environment: TOVREN_RUN_BUILD_DIR (the build to run; CTest sets it), TOVREN_RUN_STATE
# (default <build>/e2e-state/GROUP). The run's names derive from the state folder, so the
# groups, and the ASan and TSan builds, never share a namespace and can run side by side.
set -uo pipefail
group=${1:?"usage: run_e2e.sh GROUP (a group of stories.txt)"}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
run="$top/scripts/run"

if [ "$(id -u)" -ne 0 ]; then
  if [ "${TOVREN_REQUIRE_NETNS:-0}" = 1 ]; then echo "end to end: needs root" >&2; exit 1; fi
  echo "end to end: needs root (skipped)"; exit 77
fi
[ -n "${TOVREN_RUN_BUILD_DIR:-}" ] || { echo "end to end: TOVREN_RUN_BUILD_DIR names no build" >&2; exit 1; }
TOVREN_RUN_BUILD_DIR=$(cd "$TOVREN_RUN_BUILD_DIR" && pwd)
state=${TOVREN_RUN_STATE:-$TOVREN_RUN_BUILD_DIR/e2e-state/$group}
mkdir -p "$state"; state=$(cd "$state" && pwd)
tag=$(printf '%s' "$state" | cksum | cut -d' ' -f1)
export TOVREN_RUN_BUILD_DIR TOVREN_RUN_STATE="$state"
export TOVREN_RUN_NAME=${TOVREN_RUN_NAME:-e2e$((tag % 1000000))}
export TOVREN_RUN_PEER=ns
export TOVREN_RUN_PORT=${TOVREN_RUN_PORT:-9090}
export TOVREN_RUN_SCRIPT="$run"

failures=0
fail() { echo "FAIL e2e: $*"; failures=$((failures + 1)); }
ok() { echo "ok   e2e: $*"; }

# The command of a stories.txt line, with files of this folder given their full paths.
command_of() { # WORDS...
  local w out=()
  for w in "$@"; do
    if [ -f "$here/$w" ]; then out+=("$here/$w"); else out+=("$w"); fi
  done
  if [ "${out[0]}" = peer ]; then out=("$run" "${out[@]}"); fi
  printf '%s\0' "${out[@]}"
}

stories=(); checks=(); current=""; found=0
while read -r kind rest; do
  case "$kind" in
  ""|\#*) continue ;;
  group) current=$rest; [ "$current" = "$group" ] && found=1; continue ;;
  env|story|check) ;;
  *) echo "end to end: stories.txt: unknown line '$kind $rest'" >&2; exit 1 ;;
  esac
  [ -n "$current" ] || { echo "end to end: stories.txt: '$kind $rest' before any group" >&2; exit 1; }
  [ "$current" = "$group" ] || continue
  case "$kind" in
  env) export "${rest?}" ;;
  story) stories+=("$rest") ;;
  check) checks+=("$rest") ;;
  esac
done < "$here/stories.txt"
[ $found = 1 ] || { echo "end to end: stories.txt has no group '$group'" >&2; exit 1; }

# The stand-in NMOS registry validates with the IS-04 schemas, which stay outside the
# repository: without them a group that starts it skips, naming the folder (a failure where
# they are required, as in the CI).
if [ -n "${TOVREN_RUN_NMOS:-}" ]; then
  schemas=${TOVREN_NMOS_SCHEMAS:-$top/../shared/nmos-schemas/is-04-v1.2}
  if [ ! -d "$schemas" ]; then
    if [ "${TOVREN_REQUIRE_SCHEMAS:-0}" = 1 ]; then echo "end to end ($group): NMOS schemas missing: no folder $schemas" >&2; exit 1; fi
    echo "end to end ($group): NMOS schemas missing: no folder $schemas (skipped)"; exit 77
  fi
fi

# A fresh run: nothing saved by an earlier one.
"$run" stop >/dev/null 2>&1 || true
rm -f "$state/config.json" "$state/config.json.bak"

stopped=0
trap '[ $stopped = 1 ] || "$run" stop >/dev/null 2>&1' EXIT

started=$(date +%s)
if ! "$run" start; then
  fail "scripts/run start"
  tail -n 40 "$state/daemon.log" 2>/dev/null
  exit 1
fi
ok "scripts/run start ($(($(date +%s) - started)) s)"

# Where the running system is, for the stories.
set -a
. "$state/run.env"
set +a
export TOVREN_RUN_DAEMON_ADDR=$ADDR TOVREN_RUN_PEER_ADDR=$PEER_ADDR TOVREN_RUN_IF=$IFNAME \
  TOVREN_RUN_PEER_IF=$PEER_IFNAME TOVREN_RUN_DRIVER_CONTROL="$state/driver.sock" \
  TOVREN_RUN_CONFIG="$state/config.json" TOVREN_RUN_DAEMON_LOG="$state/daemon.log"

# A story's time-out only ends a hang: a long story under ThreadSanitizer on two busy cores
# takes many minutes (its steps wait on events, not on the clock).
story_seconds=${TOVREN_E2E_STORY_SECONDS:-1500}
for s in "${stories[@]}"; do
  mapfile -d '' -t argv < <(command_of $s)
  t=$(date +%s)
  echo "--- story: $s"
  if timeout "$story_seconds" "${argv[@]}"; then ok "story $s ($(($(date +%s) - t)) s)"; else fail "story $s"; fi
done

# A story may have restarted the daemon: the processes of the run as it is now.
[ -f "$state/run.env" ] && { set -a; . "$state/run.env"; set +a; }
pids="$DAEMON_PID $SIM_PID $AVAHI_PID $DBUS_PID ${REGISTRY_PID:-}"

echo "--- scripts/run stop"
"$run" stop; stop_status=$?
stopped=1
[ $stop_status = 0 ] || fail "scripts/run stop exits $stop_status"
[ "$(cat "$state/daemon.status" 2>/dev/null)" = 0 ] && ok "the daemon exited with status 0" ||
  fail "the daemon's status: '$(cat "$state/daemon.status" 2>/dev/null)'"
grep -aq "SIGINT caught" "$state/daemon.log" && ok "\"SIGINT caught\"" || fail "no \"SIGINT caught\" in the log"

/usr/bin/python3 - "$state/driver-calls.json" <<'PY' && ok "the simulated driver saw 1, then 21" || fail "the driver's record"
import json, sys
ids = [c["id"] for c in json.load(open(sys.argv[1]))]
last_stop = max((i for i, x in enumerate(ids) if x == 1), default=-1)
if last_stop < 0 or 21 not in ids[last_stop:]:
    print("requests to the driver:", ids[-30:])
    sys.exit(1)
PY

# A process of the run that is still ending when the stop returns is given a moment on a busy
# machine (a bound for a hang only); one that stays is a fault.
left=""
for p in $pids; do
  i=0
  while kill -0 "$p" 2>/dev/null && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
  kill -0 "$p" 2>/dev/null && left="$left $p:$(tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | cut -c1-60)"
done
for n in "$NS" "$PEER_NS" "${LAN_NS:-}"; do [ -n "$n" ] && ip netns list | grep -qw "$n" && left="$left netns:$n"; done
[ -z "$left" ] && ok "no process and no namespace of the run left" || fail "left:$left"

reports=$(grep -aE "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|WARNING: ThreadSanitizer|SUMMARY: [A-Za-z]*Sanitizer" \
  "$state/daemon.log" "$state/sim.log" 2>/dev/null)
[ -z "$reports" ] && ok "no sanitizer report" || { fail "sanitizer reports"; echo "$reports"; }

for c in "${checks[@]}"; do
  mapfile -d '' -t argv < <(command_of $c)
  echo "--- check: $c"
  if timeout 120 "${argv[@]}"; then ok "check $c"; else fail "check $c"; fi
done

if [ $failures -ne 0 ]; then
  echo "end to end ($group): $failures failure(s); the daemon's log ends:"
  tail -n 30 "$state/daemon.log"
  exit 1
fi
echo "end to end ($group): passed"
