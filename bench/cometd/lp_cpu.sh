#!/usr/bin/env bash
# Long-polling servers' CPU per delivery, side by side: every server runs in a session of its
# own (setsid: a scheduling group of its own on a shared machine), all pinned to the same
# CPU; the load (the official CometD client, load.mjs of the peer folder) runs in a session
# of its own on other CPUs, against one server at a time, the servers' order rotated from
# round to round:
#   lp_cpu.sh PEER_DIR ROUNDS SERVER...
# SERVER: "node" (the peer's cometd/server.mjs) or the path of a cometd_echo_server, with
# ":N" for N I/O threads (default: the server's own). PEER_DIR: a copy of ../shared/perf
# with `npm ci` run in it. Env: SERVER_CPU (4), LOAD_CPUS (5-7), SUBS (100), SECS (6),
# WORKERS (3), PORT (18270: the servers take PORT, PORT+1, ...).
# Prints one line per run (the load's figures, the server's CPU per delivery, and from
# perf's system call counters its writes per delivery and failed reads), then per server
# the medians and their ratio to the first server's.
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,14p' "$0" >&2; exit 1; }
peer=$(realpath "$1") rounds=$2; shift 2
server_cpu=${SERVER_CPU:-4} load_cpus=${LOAD_CPUS:-5-7} subs=${SUBS:-100} secs=${SECS:-6}
workers=${WORKERS:-3} port=${PORT:-18270}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d "${TMPDIR:-/tmp}/lp_cpu.XXXXXX")
sessions=()
cleanup() {
  # Each server's session (its process group) is ended by its id.
  for s in "${sessions[@]}"; do kill -- "-$s" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

labels=() pids=() urls=() match=()
i=0
for spec in "$@"; do
  p=$((port + i))
  if [ "$spec" = node ]; then
    (cd "$peer" && exec setsid taskset -c "$server_cpu" node cometd/server.mjs "$p" --lifetime 7200) \
      >"$work/server$i.log" 2>&1 &
    label=node match+=("^node ")
  else
    bin=$(realpath "${spec%%:*}") threads=
    [ "$spec" != "${spec%%:*}" ] && threads=${spec##*:}
    # The echo server ends when its standard input closes: the sleep holds it open.
    setsid bash -c 'sleep 7200 | exec taskset -c "$0" "$1" "$2" 127.0.0.1 $3' "$server_cpu" "$bin" "$p" "$threads" \
      >"$work/server$i.log" 2>&1 &
    label="ours$i${threads:+:$threads}" match+=("^$bin ")
  fi
  sessions+=("$!")
  labels+=("$label") urls+=("http://127.0.0.1:$p/cometd")
  i=$((i + 1))
done
sleep 3
for i in "${!labels[@]}"; do
  # The server's own process: the session leader for node, the echo server below the pipe.
  pid=$(pgrep -s "${sessions[$i]}" -f "${match[$i]}" | head -1)
  [ -n "$pid" ] || { cat "$work/server$i.log" >&2; echo "lp_cpu.sh: server ${labels[$i]} did not start" >&2; exit 1; }
  pids+=("$pid")
done

stat_events=()
if perf stat -e syscalls:sys_enter_sendmsg true >/dev/null 2>&1; then
  stat_events=(-e syscalls:sys_enter_sendmsg -e syscalls:sys_enter_write -e syscalls:sys_enter_writev
               -e syscalls:sys_exit_recvfrom --filter 'ret == -11' -e syscalls:sys_exit_read --filter 'ret == -11')
fi
run() { # index round
  local i=$1 pid=${pids[$1]} line writes=0 eagain=0 d
  if [ ${#stat_events[@]} -gt 0 ]; then
    perf stat -x, -o "$work/stat" "${stat_events[@]}" -p "$pid" -- sleep $((secs + 20)) 2>/dev/null &
    local stat_pid=$!
    sleep 0.3
  fi
  line=$("$here/cpu_per_delivery.sh" "$pid" setsid -w taskset -c "$load_cpus" \
         node "$peer/cometd/load.mjs" "${urls[$i]}" "$subs" "$secs" --workers "$workers")
  if [ ${#stat_events[@]} -gt 0 ]; then
    kill -INT "$stat_pid" 2>/dev/null || true
    wait "$stat_pid" 2>/dev/null || true
    writes=$(awk -F, '/sys_enter_(sendmsg|write|writev)/ { n += $1 } END { print n + 0 }' "$work/stat")
    eagain=$(awk -F, '/sys_exit_(recvfrom|read)/ { n += $1 } END { print n + 0 }' "$work/stat")
  fi
  d=$(sed -n 's/.*[^_]deliveries=\([0-9]*\).*/\1/p' <<<"$line")
  echo "server=${labels[$i]} round=$2 $(grep -o 'deliveries_per_sec=[^ ]*\|p50_ms=[^ ]*\|p99_ms=[^ ]*\|missing=[^ ]*\|client_cpu_max=[^ ]*\|server_cpu=[^ ]*\|server_us_per_delivery=[^ ]*' <<<"$line" | tr '\n' ' ')writes=$writes failed_reads=$eagain deliveries_per_write=$(awk -v d="${d:-0}" -v w="$writes" 'BEGIN { printf "%.2f", w ? d / w : 0 }')" | tee -a "$work/runs"
}

n=${#labels[@]}
for r in $(seq "$rounds"); do
  for k in $(seq 0 $((n - 1))); do run $(((k + r - 1) % n)) "$r"; done
done

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
first=
for label in "${labels[@]}"; do
  out="median server=$label"
  for key in deliveries_per_sec p50_ms server_us_per_delivery deliveries_per_write failed_reads client_cpu_max; do
    v=$(grep "^server=$label " "$work/runs" | grep -o "\b$key=[0-9.eE+-]*" | cut -d= -f2 | median)
    out+=" $key=$v"
    [ "$key" = server_us_per_delivery ] && us=$v
  done
  [ -z "$first" ] && first=$us
  echo "$out us_per_delivery_vs_first=$(awk -v a="$first" -v b="$us" 'BEGIN { printf "%.3f", a ? b / a : 0 }')"
done
