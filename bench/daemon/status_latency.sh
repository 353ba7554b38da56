#!/bin/sh
# N sequential REST status reads of $.sessions from the daemon at URL; prints the median
# and the 90th percentile of curl's total time in milliseconds.
#   bench/daemon/status_latency.sh URL [N]     e.g. http://198.19.108.1:9108 200
URL=${1:?URL of the daemon}
N=${2:-200}
for i in $(seq "$N"); do
  curl -s -o /dev/null -m 10 -w '%{time_total}\n' -X GET -H 'Content-Type: application/json' \
    --data-binary '{"path":"$.sessions"}' "$URL/API/get_device_status"
done | sort -n | awk '{a[NR]=$1} END {printf "n=%d p50_ms=%.3f p90_ms=%.3f\n", NR, a[int(NR*0.5)]*1000, a[int(NR*0.9)]*1000}'
