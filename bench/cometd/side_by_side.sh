#!/usr/bin/env bash
# The Node CometD server's long polling, ours and our WebSocket at 100 subscribers,
# alternated within each round, both servers up at once on CPU 4, the load on CPUs 5-7:
#   side_by_side.sh OUR_ECHO_SERVER PEER_DIR [ROUNDS]
# PEER_DIR: a copy of ../shared/perf with `npm ci` run in it. Prints one load line per run,
# tagged node_lp, ours_lp or ours_ws, with the server's CPU per delivery added.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,6p' "$0" >&2; exit 1; }
ours=$(realpath "$1"); peer=$2; rounds=${3:-5}
cpu=$(dirname "$(realpath "$0")")/cpu_per_delivery.sh
cd "$peer"
# Our server ends when its standard input closes: the pipe's writer is ended with it.
sleep 100000 | taskset -c 4 "$ours" 18174 >/dev/null 2>&1 &
our_pid=$!
taskset -c 4 node cometd/server.mjs 18175 >/dev/null 2>&1 &
node_pid=$!
trap 'kill $our_pid $node_pid $(jobs -p) 2>/dev/null; wait 2>/dev/null' EXIT
sleep 3
load=(taskset -c 5-7 node cometd/load.mjs)
for _ in $(seq "$rounds"); do
  echo "node_lp $("$cpu" "$node_pid" "${load[@]}" http://127.0.0.1:18175/cometd 100 6 --workers 3)"
  echo "ours_lp $("$cpu" "$our_pid" "${load[@]}" http://127.0.0.1:18174/cometd 100 6 --workers 3)"
  echo "ours_ws $("$cpu" "$our_pid" "${load[@]}" http://127.0.0.1:18174/cometd 100 6 --workers 3 --ws)"
done
