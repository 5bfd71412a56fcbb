# Sourced inside a private network namespace (unshare -n): loopback plus a
# veth pair whose two ends both stay here, so the browser has addresses to
# gather and nothing leaves the machine. The agent side listens on 198.18.0.2.
ip link set lo up
ip link add e2e0 type veth peer name e2e1
ip addr add 198.18.0.1/24 dev e2e0
ip addr add 198.18.0.2/24 dev e2e1
ip link set e2e0 up
ip link set e2e1 up
# Chromium gathers host candidates only when there is a default route; this
# one leads nowhere outside the namespace.
ip route add default dev e2e0
