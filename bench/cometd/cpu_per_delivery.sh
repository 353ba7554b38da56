#!/usr/bin/env bash
# Runs a load command (load.mjs of the peer benchmarks) against a running server and adds
# the server's CPU time per delivery to the load's output line:
#   cpu_per_delivery.sh SERVER_PID load-command...
# prints the load's last line followed by server_cpu=<cores> server_us_per_delivery=<us>
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,5p' "$0" >&2; exit 1; }
pid=$1; shift
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks); s0=$(date +%s.%N)
line=$("$@" 2>/dev/null | tail -1)
t1=$(ticks); s1=$(date +%s.%N)
# The load's window is shorter than the whole run (warm-up, drain): the server's CPU over
# the whole run is divided by the deliveries of the window, an upper bound per delivery.
deliveries=$(sed -n 's/.*[^_]deliveries=\([0-9]*\).*/\1/p' <<<"$line")
awk -v t="$((t1 - t0))" -v hz="$hz" -v s0="$s0" -v s1="$s1" -v d="${deliveries:-0}" -v l="$line" \
  'BEGIN { c = t / hz; printf "%s server_cpu=%.2f server_us_per_delivery=%.2f\n", l, c / (s1 - s0), d ? c * 1e6 / d : 0 }'
