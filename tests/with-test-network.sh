#!/usr/bin/env bash
# Runs one command with a private test network: two network namespaces joined
# by a veth pair, the server side at 10.77.0.1 and the client side at
# 10.77.0.2. The client side's default route leads into the veth, so its
# broadcasts reach the server side and nothing leaves the two namespaces.
# The names are exported as ORBIN_SERVER_NS and ORBIN_CLIENT_NS; everything is
# removed again on exit. Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN).
set -uo pipefail

# CTest counts status 77 as skipped (SKIP_RETURN_CODE of these tests).
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the test network needs root (network namespaces); run the suite as root"
    exit 77
fi

suffix=$$
export ORBIN_SERVER_NS=orbin-server-$suffix
export ORBIN_CLIENT_NS=orbin-client-$suffix

teardown() {
    ip netns del "$ORBIN_SERVER_NS" 2>/dev/null
    ip netns del "$ORBIN_CLIENT_NS" 2>/dev/null
}
trap teardown EXIT

set -e
ip netns add "$ORBIN_SERVER_NS"
ip netns add "$ORBIN_CLIENT_NS"
ip link add "os$suffix" type veth peer name "oc$suffix"
ip link set "os$suffix" netns "$ORBIN_SERVER_NS"
ip link set "oc$suffix" netns "$ORBIN_CLIENT_NS"
ip -n "$ORBIN_SERVER_NS" addr add 10.77.0.1/24 dev "os$suffix"
ip -n "$ORBIN_CLIENT_NS" addr add 10.77.0.2/24 dev "oc$suffix"
for ns in "$ORBIN_SERVER_NS" "$ORBIN_CLIENT_NS"; do
    ip -n "$ns" link set lo up
done
ip -n "$ORBIN_SERVER_NS" link set "os$suffix" up
ip -n "$ORBIN_CLIENT_NS" link set "oc$suffix" up
ip -n "$ORBIN_CLIENT_NS" route add default dev "oc$suffix"
set +e

"$@"
exit $?
