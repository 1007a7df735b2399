#!/usr/bin/env bash
# Runs a command inside a network namespace of its own, so that tests may
# broadcast without reaching any real adapter. Its loopback carries
# 10.77.0.1/24 (the PC) and 10.77.0.2/24, 10.77.0.3/24 (cards); BX_NETNS names
# the namespace, and fixtures compare it with their own before they broadcast.
# Exits 77 (a skip for CTest) with the reason when no namespace can be made.
#
#   tests/netns/run.sh <command> [arguments...]
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 <command> [arguments...]" >&2
  exit 2
fi

if [ "${BX_NETNS_STAGE:-}" != "inside" ]; then
  for tool in unshare ip; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "netns: '$tool' is missing (install util-linux and iproute2: scripts/install-deps.sh); skipping" >&2
      exit 77
    fi
  done
  # As root a plain network namespace; otherwise one inside a user namespace.
  if [ "$(id -u)" -eq 0 ]; then flags=(-n); else flags=(-r -n); fi
  if ! reason=$(unshare "${flags[@]}" true 2>&1); then
    echo "netns: this machine refuses a network namespace (unshare ${flags[*]}: ${reason:-refused});" \
         "run the tests as root or allow unprivileged user namespaces; skipping" >&2
    exit 77
  fi
  BX_NETNS_STAGE=inside exec unshare "${flags[@]}" "$0" "$@"
fi

unset BX_NETNS_STAGE
if ! { ip link set lo up && ip addr add 10.77.0.1/24 dev lo && ip addr add 10.77.0.2/24 dev lo &&
       ip addr add 10.77.0.3/24 dev lo; } 2>/tmp/bx-netns-$$.err; then
  echo "netns: the namespace's addresses could not be set ($(cat /tmp/bx-netns-$$.err)); skipping" >&2
  rm -f /tmp/bx-netns-$$.err
  exit 77
fi
rm -f /tmp/bx-netns-$$.err
BX_NETNS=$(readlink /proc/self/ns/net)
export BX_NETNS
exec "$@"
