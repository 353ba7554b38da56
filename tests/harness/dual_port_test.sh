#!/bin/sh
# Proves the two-port topology: each port of host a has its own address and network; a
# datagram to a group sent out of either port reaches b on the matching link; a service
# published in a resolves from b on both links, each with that port's address.
set -eu
N=$TOVREN_NETNS; F=$TOVREN_FIXTURE
if [ "$(id -u)" -ne 0 ]; then
  [ "${TOVREN_REQUIRE_NETNS:-0}" != 1 ] || { echo "needs root" >&2; exit 1; }
  echo "needs root: skipped"; exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
a1=$($N addr "$F" a 1); a2=$($N addr "$F" a 2); b1=$($N addr "$F" b 1); b2=$($N addr "$F" b 2)
ia1=$($N ifname "$F" a 1); ia2=$($N ifname "$F" a 2); ib1=$($N ifname "$F" b 1); ib2=$($N ifname "$F" b 2)

# Addresses: one per port, each in its own /24.
for h in "a $ia1 $a1" "a $ia2 $a2" "b $ib1 $b1" "b $ib2 $b2"; do
  set -- $h
  $N run "$F" "$1" ip -o -4 addr show dev "$2" | grep -q " inet $3/24 " || fail "$1:$2 lacks $3"
done
[ "${a1%.*}" != "${a2%.*}" ] || fail "ports share a network: $a1 $a2"
$N run "$F" b ip -o link | grep -v -E ": (lo|$ib1|$ib2)[@:]" && fail "unexpected link in b"

# Multicast, both ports: b joins the group on both links, a sends one datagram per port.
work=$(mktemp -d)
rx=""
name="dual-$$-$(date +%s%N | tail -c 7)"
pub=""
trap 'for p in $rx $pub; do kill $p 2>/dev/null || true; done; rm -rf "$work"' EXIT
$N run "$F" b /usr/bin/python3 "$here/mcast_probe.py" recv 239.69.0.1 5004 2 20 "$b1" "$b2" > "$work/rx" &
rx=$!
i=0
while ! grep -q '^ready$' "$work/rx"; do
  i=$((i + 1)); [ $i -lt 200 ] || fail "receiver did not start"; sleep 0.1
done
$N run "$F" a /usr/bin/python3 "$here/mcast_probe.py" send 239.69.0.1 5004 "$a1" port1
$N run "$F" a /usr/bin/python3 "$here/mcast_probe.py" send 239.69.0.1 5004 "$a2" port2
wait $rx || true; rx=""
got=$(grep -v '^ready$' "$work/rx" | sort)
want=$(printf '%s\n' "port1 $ib1 $a1" "port2 $ib2 $a2" | sort)
[ "$got" = "$want" ] || fail "multicast: got [$got], want [$want]"
echo "multicast: $(echo $got)"

# avahi on both ports: a's service resolves from b on each link with that port's address.
$N run "$F" a avahi-publish -s "$name" _rtsp._tcp 5004 > /dev/null 2>&1 &
pub=$!
i=0
while [ $i -lt 40 ]; do
  out=$($N run "$F" b avahi-browse -rpt _rtsp._tcp 2>/dev/null || true)
  # =;iface;IPv4;name;type;domain;host;address;port;txt
  found=$(printf '%s\n' "$out" | grep "^=" | grep ";$name;" | cut -d';' -f2,8,9 | sort -u)
  want=$(printf '%s\n' "$ib1;$a1;5004" "$ib2;$a2;5004" | sort)
  if [ "$found" = "$want" ]; then echo "avahi: $(echo $found)"; exit 0; fi
  i=$((i + 1)); sleep 0.5
done
fail "avahi: resolved [$found], want [$want]"
