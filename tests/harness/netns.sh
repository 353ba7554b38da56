#!/bin/sh
# Private test hosts in network namespaces, each with its own system D-Bus and avahi-daemon.
# Never touches the host's interfaces: links are created inside the namespaces.
#
#   netns.sh up   FIX single   one host a with lo (127.0.0.1) and avahi on lo
#   netns.sh up   FIX pair     hosts a (198.18.0.1) and b (198.18.0.2) joined by veth0<->veth1
#   netns.sh up   FIX dual     a two-port device host: pair, plus a second link on its own
#                              network, a:veth2 (198.18.1.1) <-> b:veth3 (198.18.1.2); avahi
#                              on both interfaces of each host
#   netns.sh run  FIX a|b CMD...   run CMD inside that host (network + private /run mounts)
#   netns.sh addr FIX a|b [1|2]    print the host's test address (of port 1 or 2; default 1)
#   netns.sh ifname FIX a|b [1|2]  print the host's test interface (of port 1 or 2)
#   netns.sh pid FIX a|b [avahi|dbus]   print the PID of that host's avahi (or D-Bus) daemon
#   netns.sh revive FIX a|b    from inside that host (a test that stopped its avahi): start
#                              that avahi again on the host's D-Bus, its PID where run, pid
#                              and down find it
#   netns.sh down FIX          stop every daemon by its PID and delete the namespaces
#
# State (config, logs, PID files) lives in $TOVREN_NETNS_STATE (default ./netns-state)/FIX.
# Namespace names carry a tag of that directory: two builds on one machine never share,
# or tear down, each other's hosts.
set -eu
STATE_ROOT=${TOVREN_NETNS_STATE:-./netns-state}
mkdir -p "$STATE_ROOT"; STATE_ROOT=$(cd "$STATE_ROOT" && pwd)
# Absolute, so that commands run inside a host (another mount namespace) find it too.
export TOVREN_NETNS_STATE="$STATE_ROOT"
TAG=$(printf '%s' "$STATE_ROOT" | cksum | cut -d' ' -f1)
nsname() { echo "${1}_${2}_$TAG"; }

need_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  # In CI (TOVREN_REQUIRE_NETNS=1) a missing prerequisite fails instead of skipping.
  if [ "${TOVREN_REQUIRE_NETNS:-0}" = 1 ]; then echo "netns harness: needs root" >&2; exit 1; fi
  echo "netns harness: needs root (skipped)" >&2; exit 77
}

avahi_up() { # NS HOST IFACE DIR FILE-BASE
  ns=$1; hn=$2; ifc=$3; dir=$4; f=$5
  cat > "$dir/$f.conf" <<EOC
[server]
host-name=$hn
use-ipv4=yes
use-ipv6=no
allow-interfaces=$ifc
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
# The test networks are IPv4 only: a link-local AAAA record would let a resolve on the peer
# pick the IPv6 address now and then.
publish-aaaa-on-ipv4=no
publish-hinfo=no
publish-workstation=no
EOC
  rm -f "$dir/$f.log"
  # unshare -m keeps the tmpfs mounts private to this host; exec makes $! the avahi PID.
  ip netns exec "$ns" unshare -m --propagation private sh -c "
    mkdir -p /run/dbus /run/avahi-daemon &&
    mount -t tmpfs tmpfs /run/dbus && mount -t tmpfs tmpfs /run/avahi-daemon &&
    dbus-daemon --system --fork --print-pid > '$dir/$f.dbus.pid' &&
    exec avahi-daemon -f '$dir/$f.conf' --no-drop-root --no-rlimits --no-chroot" > "$dir/$f.log" 2>&1 &
  echo $! > "$dir/$f.avahi.pid"
  avahi_started "$dir/$f.log" && return 0
  echo "avahi in $ns did not start:" >&2; cat "$dir/$f.log" >&2; return 1
}

avahi_started() { # LOG: waits for avahi's start in its log; up to 30 s, as several hosts
  # may start at once on a loaded machine
  i=0
  while [ $i -lt 300 ]; do
    grep -q 'Server startup complete' "$1" 2>/dev/null && return 0
    i=$((i + 1)); sleep 0.1
  done
  return 1
}

kill_pidfile() {
  [ -f "$1" ] || return 0
  pid=$(cat "$1"); rm -f "$1"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  i=0; while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do i=$((i + 1)); sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

# Every process still inside a private host (one a failed or timed-out test left behind).
kill_ns_pids() {
  pids=$(ip netns pids "$1" 2>/dev/null) || return 0
  [ -n "$pids" ] || return 0
  kill $pids 2>/dev/null || true
  i=0; while [ -n "$(ip netns pids "$1" 2>/dev/null)" ] && [ $i -lt 50 ]; do i=$((i + 1)); sleep 0.1; done
  pids=$(ip netns pids "$1" 2>/dev/null) || return 0
  [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
}

down() {
  fix=$1; dir="$STATE_ROOT/$fix"
  for h in a b; do
    kill_pidfile "$dir/${fix}_$h.avahi.pid"
    kill_pidfile "$dir/${fix}_$h.dbus.pid"
    kill_ns_pids "$(nsname "$fix" "$h")"
    ip netns del "$(nsname "$fix" "$h")" 2>/dev/null || true
  done
}

cmd=${1:-}
case "$cmd" in
up)
  need_root
  fix=$2; topo=$3; dir="$STATE_ROOT/$fix"
  down "$fix"; mkdir -p "$dir"
  na=$(nsname "$fix" a); nb=$(nsname "$fix" b)
  ip netns add "$na"
  ip -n "$na" link set lo up
  if [ "$topo" = single ]; then
    ip -n "$na" link set lo multicast on
    ip -n "$na" route add 224.0.0.0/4 dev lo
    echo 127.0.0.1 > "$dir/a.addr"
    avahi_up "$na" "${fix}-a" lo "$dir" "${fix}_a"
  elif [ "$topo" = pair ] || [ "$topo" = dual ]; then
    ip netns add "$nb"
    ip -n "$nb" link set lo up
    ip -n "$na" link add veth0 type veth peer name veth1 netns "$nb"
    ip -n "$na" addr add 198.18.0.1/24 dev veth0
    ip -n "$nb" addr add 198.18.0.2/24 dev veth1
    ip -n "$na" link set veth0 up
    ip -n "$nb" link set veth1 up
    ip -n "$na" route add 224.0.0.0/4 dev veth0
    ip -n "$nb" route add 224.0.0.0/4 dev veth1
    echo 198.18.0.1 > "$dir/a.addr"; echo 198.18.0.2 > "$dir/b.addr"
    echo veth0 > "$dir/a.if"; echo veth1 > "$dir/b.if"
    ifs_a=veth0; ifs_b=veth1
    if [ "$topo" = dual ]; then
      # Second port: its own link and network. Multicast leaves by port 1 unless a socket
      # names its interface, as a two-port device's sockets do.
      ip -n "$na" link add veth2 type veth peer name veth3 netns "$nb"
      ip -n "$na" addr add 198.18.1.1/24 dev veth2
      ip -n "$nb" addr add 198.18.1.2/24 dev veth3
      ip -n "$na" link set veth2 up
      ip -n "$nb" link set veth3 up
      echo 198.18.1.1 > "$dir/a.addr2"; echo 198.18.1.2 > "$dir/b.addr2"
      echo veth2 > "$dir/a.if2"; echo veth3 > "$dir/b.if2"
      ifs_a=veth0,veth2; ifs_b=veth1,veth3
    fi
    avahi_up "$na" "${fix}-a" "$ifs_a" "$dir" "${fix}_a"
    avahi_up "$nb" "${fix}-b" "$ifs_b" "$dir" "${fix}_b"
  else
    echo "netns harness: unknown topology $topo" >&2; exit 2
  fi
  ;;
run)
  need_root
  fix=$2; h=$3; shift 3
  pidf="$STATE_ROOT/$fix/${fix}_$h.avahi.pid"
  [ -f "$pidf" ] || { echo "netns harness: host $fix/$h is not up" >&2; exit 1; }
  # Enter the avahi daemon's network and mount namespaces: its private /run/dbus is there.
  exec nsenter -t "$(cat "$pidf")" -n -m -- "$@"
  ;;
addr)
  case "${4:-1}" in
  1) cat "$STATE_ROOT/$2/$3.addr" ;;
  2) cat "$STATE_ROOT/$2/$3.addr2" ;;
  *) echo "netns harness: no port ${4}" >&2; exit 2 ;;
  esac
  ;;
ifname)
  case "${4:-1}" in
  1) cat "$STATE_ROOT/$2/$3.if" 2>/dev/null || echo lo ;;
  2) cat "$STATE_ROOT/$2/$3.if2" ;;
  *) echo "netns harness: no port ${4}" >&2; exit 2 ;;
  esac
  ;;
pid)
  case "${4:-avahi}" in
  avahi|dbus) cat "$STATE_ROOT/$2/${2}_$3.${4:-avahi}.pid" ;;
  *) echo "netns harness: no daemon ${4}" >&2; exit 2 ;;
  esac
  ;;
revive)
  need_root
  fix=$2; h=$3; dir="$STATE_ROOT/$fix"; f="${fix}_$h"
  [ -f "$dir/$f.conf" ] || { echo "netns harness: host $fix/$h was never up" >&2; exit 1; }
  # A daemon that was just told to stop may still be on its way out; one that stays runs.
  old=$(cat "$dir/$f.avahi.pid" 2>/dev/null || true)
  if [ -n "$old" ]; then
    i=0; while kill -0 "$old" 2>/dev/null && [ $i -lt 50 ]; do i=$((i + 1)); sleep 0.1; done
    if kill -0 "$old" 2>/dev/null; then exit 0; fi
  fi
  # The caller is in the host's network and mount namespaces (netns.sh run), where its
  # private /run/dbus and /run/avahi-daemon are; the daemon must hold none of its pipes.
  avahi-daemon -f "$dir/$f.conf" --no-drop-root --no-rlimits --no-chroot < /dev/null > "$dir/$f.log" 2>&1 &
  echo $! > "$dir/$f.avahi.pid"
  avahi_started "$dir/$f.log" && exit 0
  echo "avahi in $fix/$h did not start again:" >&2; cat "$dir/$f.log" >&2; exit 1
  ;;
down)
  [ "$(id -u)" -eq 0 ] || exit 0
  down "$2"
  ;;
*)
  echo "usage: $0 up FIX single|pair|dual | run FIX a|b CMD... | addr FIX a|b [1|2] | ifname FIX a|b [1|2] | pid FIX a|b [avahi|dbus] | revive FIX a|b | down FIX" >&2
  exit 2
  ;;
esac
