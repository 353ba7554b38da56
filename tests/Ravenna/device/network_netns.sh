#!/bin/sh
# Gives host a's two test links known MACs (documentation range), then runs the network
# test binary there with the expected addresses, interface names and MACs.
#   network_netns.sh <binary>   (env TOVREN_NETNS, TOVREN_FIXTURE from the test)
set -eu
bin=$1
N=$TOVREN_NETNS
F=$TOVREN_FIXTURE
if1=$("$N" ifname "$F" a 1)
if2=$("$N" ifname "$F" a 2)
"$N" run "$F" a ip link set "$if1" address 00:00:5e:10:00:01
"$N" run "$F" a ip link set "$if2" address 00:00:5e:10:00:02
ADDR1=$("$N" addr "$F" a 1) ADDR2=$("$N" addr "$F" a 2) IF1=$if1 IF2=$if2 \
  MAC1=00-00-5e-10-00-01 MAC2=00-00-5e-10-00-02 exec "$N" run "$F" a "$bin"
