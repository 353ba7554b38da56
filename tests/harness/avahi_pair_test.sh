#!/bin/sh
# Proves the harness with the real avahi tools: a sub-typed service published in host a
# is resolved from host b with a's veth address.
set -eu
N=$TOVREN_NETNS; F=$TOVREN_FIXTURE
if [ "$(id -u)" -ne 0 ]; then
  [ "${TOVREN_REQUIRE_NETNS:-0}" != 1 ] || { echo "needs root" >&2; exit 1; }
  echo "needs root: skipped"; exit 77
fi
name="harness-$$-$(date +%s%N | tail -c 7)"
$N run "$F" a avahi-publish -s "$name" _rtsp._tcp 5004 --subtype=_ravenna_session._sub._rtsp._tcp > /dev/null 2>&1 &
pub=$!
trap 'kill $pub 2>/dev/null || true' EXIT
addr_a=$($N addr "$F" a)
i=0
while [ $i -lt 40 ]; do
  out=$($N run "$F" b avahi-browse -rpt _ravenna_session._sub._rtsp._tcp 2>/dev/null || true)
  line=$(printf '%s\n' "$out" | grep "^=" | grep ";$name;" || true)
  if [ -n "$line" ]; then
    echo "$line"
    # =;iface;IPv4;name;type;domain;host;address;port;txt
    addr=$(printf '%s' "$line" | cut -d';' -f8); port=$(printf '%s' "$line" | cut -d';' -f9)
    [ "$addr" = "$addr_a" ] || { echo "resolved $addr, expected $addr_a"; exit 1; }
    [ "$port" = 5004 ] || { echo "resolved port $port"; exit 1; }
    # and the host's own interfaces never saw it: b only has lo and veth1
    $N run "$F" b ip -o link | grep -v -E ': (lo|veth1)[@:]' && { echo "unexpected link in b"; exit 1; }
    echo "resolved $name at $addr:$port"
    exit 0
  fi
  i=$((i + 1)); sleep 0.5
done
echo "not resolved: $name"; printf '%s\n' "$out"
exit 1
