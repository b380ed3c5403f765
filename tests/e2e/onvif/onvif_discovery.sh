#!/bin/sh
# node-onvif's multicast discovery in a private network namespace, where the
# probes cannot leave the test: loopback up, multicast on, 239.0.0.0/8 on it.
# Where the machine permits no namespace, a probe sent to the discovery port.
# usage: onvif_discovery.sh NODE TOOL
set -eu
NODE="$1"
TOOL="$2"
HERE="$(cd "$(dirname "$0")" && pwd)"
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && ip link set lo multicast on &&
    ip route add 239.0.0.0/8 dev lo && exec "$0" "$1" "$2" discovery' "$NODE" "$HERE/onvif_clients.mjs" "$TOOL"
fi
echo "# unshare -rn is not permitted here: multicast discovery is skipped, a unicast probe is tested"
exec "$NODE" "$HERE/onvif_clients.mjs" "$TOOL" unicast
