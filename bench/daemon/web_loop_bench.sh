#!/usr/bin/env bash
# The web port on one core, side by side: two daemons (BEFORE and AFTER builds) and nginx,
# every server started in a session of its own (setsid) and pinned to the same CPU, the
# load at the link's far end on other CPUs; runs alternated with ../shared/perf/ab.sh.
#
#   web_loop_bench.sh BEFORE_BUILD AFTER_BUILD LOAD_BIN [PAIRS] [SECS]
#
#   BEFORE_BUILD, AFTER_BUILD  build folders holding tovren-daemon and tovren-driver-sim
#   LOAD_BIN    bench_message_load (a build with -DTOVREN_BENCH=ON)
#   PAIRS       alternated pairs per row (default 5); SECS  seconds per run (default 4)
#   env CORE (default 7)  the servers' CPU;  LOAD_CPUS (default 5,6)  the load's and the
#       runs' other processes (simulated driver, avahi, D-Bus);  STATUS_CPUS (default
#       LOAD_CPUS)  the timed status reader's, so that it need not share the load's CPUs;
#       ROWS (default "describe1 get1 static500 status")  the rows to run (LOAD_BIN may be
#       "-" when neither describe1 nor get1 is among them);
#       TOVREN_RUN_NAME / TOVREN_RUN_NET / TOVREN_RUN_PORT  the first run's (the second joins it
#       as <name>b); PERF (default <repo>/../shared/perf)
#
# Each daemon gets 64 sources and 64 sinks over REST (its status is then ~40 KB) and a
# 100 KiB file in its web folder; nginx (in the first run's namespace) serves the first
# daemon's SDP and the same file. Rows (ab.sh medians; b_over_a is the second over the first):
#   describe1  RTSP DESCRIBE on one connection (nginx: GET of the same bytes)   metric rps
#   get1       HTTP GET of the SDP on one connection                           metric rps
#   static500  GET of the 100 KiB file on 500 connections (wrk)                metric rps
#   status     status p50 under 64 connections fetching the SDP / idle p50     metric ratio
# Everything it started is stopped at its end (the runs by scripts/run stop, nginx by PID).
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,22p' "$0" >&2; exit 1; }
before=$(realpath "$1") after=$(realpath "$2") load=$3
[ "$load" = - ] || load=$(realpath "$load")
pairs=${4:-5} secs=${5:-4}
core=${CORE:-7} others=${LOAD_CPUS:-5,6} status_cpus=${STATUS_CPUS:-${LOAD_CPUS:-5,6}}
rows=" ${ROWS:-describe1 get1 static500 status} "
top=$(cd "$(dirname "$0")/../.." && pwd)
perf=${PERF:-$top/../shared/perf}
R="$top/scripts/run"
name=${TOVREN_RUN_NAME:-webbench} net=${TOVREN_RUN_NET:-198.19.208} port=${TOVREN_RUN_PORT:-9208}
work=$(mktemp -d /tmp/web_loop_bench.XXXXXX)
chmod 755 "$work"
export TOVREN_RUN_PEER=ns
A=(env TOVREN_RUN_NAME="$name" TOVREN_RUN_NET="$net" TOVREN_RUN_PORT="$port" TOVREN_RUN_BUILD_DIR="$before"
   TOVREN_RUN_STATE="$work/a")
B=(env TOVREN_RUN_NAME="${name}b" TOVREN_RUN_JOIN="$name" TOVREN_RUN_NET="$net" TOVREN_RUN_PORT="$port"
   TOVREN_RUN_BUILD_DIR="$after" TOVREN_RUN_STATE="$work/b")
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  "${B[@]}" "$R" stop >/dev/null 2>&1 || true
  "${A[@]}" "$R" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Started on the core, so the daemon sees one CPU at its start; its helpers then go aside.
setsid -w taskset -c "$core" "${A[@]}" "$R" start >"$work/a.start" 2>&1 || { cat "$work/a.start" >&2; exit 1; }
setsid -w taskset -c "$core" "${B[@]}" "$R" start >"$work/b.start" 2>&1 || { cat "$work/b.start" >&2; exit 1; }
for s in a b; do
  for p in sim avahi dbus; do taskset -a -p -c "$others" "$(cat "$work/$s/$p.pid")" >/dev/null 2>&1 || true; done
done
addr_a=$(sed -n 's/^ADDR=//p' "$work/a/run.env") addr_b=$(sed -n 's/^ADDR=//p' "$work/b/run.env")
peer() { "${A[@]}" "$R" peer "$@"; }

make_sessions() { # ADDR
  local i
  for i in $(seq 64); do
    peer curl -sS -m 30 -o /dev/null -X POST "http://$1:$port/API/configure_device" --data-binary \
      "{\"path\":\"\$.sessions.sources[?(@.id==0)][0]\",\"value\":{\"name\":\"bench $i\",\"io\":\"Audio Device\",\"map\":[0,1]}}"
    peer curl -sS -m 30 -o /dev/null -X POST "http://$1:$port/API/configure_device" --data-binary \
      "{\"path\":\"\$.sessions.sinks[?(@.id==0)][0]\",\"value\":{\"name\":\"bench sink $i\",\"io\":\"Audio Device\",\"map\":[0,1]}}"
  done
}
make_sessions "$addr_a"
make_sessions "$addr_b"
mkdir -p "$work/root"
"$perf/nginx/make-root.sh" "$work/root" >/dev/null
peer curl -sS -m 10 -o "$work/root/session.sdp" "http://$addr_a:$port/by-id/1"
chmod -R a+rX "$work/root"
cp "$work/root/big.bin" "$work/a/webapp/" && cp "$work/root/big.bin" "$work/b/webapp/"
setsid env HOST="$addr_a" NGINX_CPUS="$core" "${A[@]}" "$R" exec "$perf/nginx/run.sh" 18208 "$work/root" 3600 \
  >"$work/nginx.log" 2>&1 &
nginx_pid=$!
for _ in $(seq 100); do grep -q "nginx ready" "$work/nginx.log" && break; sleep 0.1; done
grep -q "nginx ready" "$work/nginx.log" || { cat "$work/nginx.log" >&2; exit 1; }
echo "status_bytes_a=$(peer curl -sS -m 10 "http://$addr_a:$port/commands/get_device_status" | wc -c)" \
     "status_bytes_b=$(peer curl -sS -m 10 "http://$addr_b:$port/commands/get_device_status" | wc -c)" \
     "sdp_bytes=$(wc -c < "$work/root/session.sdp")"

L="$R peer taskset -c $others"
ml() { echo "${A[*]} $L $load $1 $2 1 $secs $3 $4 $5"; }  # ADDR PORT METHOD TARGET PROTOCOL
wk() { echo "${A[*]} PERF_ALLOW_REMOTE=1 WRK_CPUS=$others $L $perf/wrk.sh $1 $2 $secs"; }  # URL CONNS
ab() { "$perf/ab.sh" "$pairs" "$1" "$2" "$3" | sed "s/^/$4 /"; }

nginx_sdp=$(ml "$addr_a" 18208 GET /session.sdp HTTP/1.1)
for row in describe1 get1; do
  [[ $rows == *" $row "* ]] || continue
  if [ $row = describe1 ]; then
    b=$(ml "$addr_a" "$port" DESCRIBE "rtsp://$addr_a:$port/by-id/1" RTSP/1.0)
    a=$(ml "$addr_b" "$port" DESCRIBE "rtsp://$addr_b:$port/by-id/1" RTSP/1.0)
  else
    b=$(ml "$addr_a" "$port" GET /by-id/1 HTTP/1.1)
    a=$(ml "$addr_b" "$port" GET /by-id/1 HTTP/1.1)
  fi
  ab rps "$b" "$a" "$row before_vs_after"
  ab rps "$nginx_sdp" "$a" "$row nginx_vs_after"
  ab rps "$nginx_sdp" "$b" "$row nginx_vs_before"
done
if [[ $rows == *" static500 "* ]]; then
  ab rps "$(wk "http://$addr_b:$port/big.bin" 500)" "$(wk "http://$addr_a:$port/big.bin" 500)" "static500 after_vs_before"
  ab rps "$(wk "http://$addr_a:18208/big.bin" 500)" "$(wk "http://$addr_b:$port/big.bin" 500)" "static500 nginx_vs_after"
  ab rps "$(wk "http://$addr_a:18208/big.bin" 500)" "$(wk "http://$addr_a:$port/big.bin" 500)" "static500 nginx_vs_before"
fi
[[ $rows == *" status "* ]] || exit 0
S="$R peer taskset -c $status_cpus"

# The status read's p50 idle, then while 64 connections fetch the SDP; prints ratio=.
cat >"$work/status.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
p50() { awk '/^ +50%/ { v=\$2; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+\$/, "", v);
        f = u == "us" ? 0.001 : (u == "s" ? 1000 : 1); printf "%.3f", v * f }'; }
url=http://\$1:$port
idle=\$($S wrk -t1 -c1 -d${secs}s --latency "\$url/commands/get_device_status" | p50)
$L wrk -t2 -c64 -d\$(( $secs + 4 ))s "\$url/by-id/1" > "$work/sdp_load.\$1" &
sleep 2
loaded=\$($S wrk -t1 -c1 -d${secs}s --latency "\$url/commands/get_device_status" | p50)
wait
sdp=\$(awk '/^Requests\/sec/ { print \$2 }' "$work/sdp_load.\$1")
echo "ratio=\$(awk -v a="\$idle" -v b="\$loaded" 'BEGIN { printf "%.3f", b / a }') idle_p50_ms=\$idle load_p50_ms=\$loaded sdp_rps=\$sdp"
EOF
chmod +x "$work/status.sh"
ab ratio,idle_p50_ms,load_p50_ms,sdp_rps "${A[*]} $work/status.sh $addr_a" "${A[*]} $work/status.sh $addr_b" "status before_vs_after"
