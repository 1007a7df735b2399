#!/usr/bin/env bash
# Runs the SDK tour (examples/sdk_tour.c) on the example machine against the
# simulated card, with nothing to edit by hand: installs what is missing,
# builds the optimised tree that ./scripts/run.sh uses, starts bxsimcard on
# 127.0.0.1 with a port the system picks, writes a temporary copy of
# examples/machine.json that points at it (the example macros beside it), runs
# sdk_tour on the example part and stops the card. Nothing reaches the
# network. Exits with the tour's status.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBX_BUILD_TESTS=OFF
cmake --build build/release -j"$(nproc)" --target sdk_tour tarvik_driver bxsimcard_program

work=$(mktemp -d "${TMPDIR:-/tmp}/bx-sdk-tour.XXXXXX")
card=
keep=
stop_card() {
  if [ -n "$card" ]; then
    kill -TERM "$card" 2>/dev/null || true
    wait "$card" 2>/dev/null || true
    card=
  fi
}
finish() {
  stop_card
  if [ -z "$keep" ]; then rm -rf "$work"; fi
}
trap finish EXIT

# The example machine's active-low inputs, the E-Stop (the R56's input 63)
# and Limit Z + (input 4): the card holds them high, so neither is tripped.
printf '{ "boardId": "0x5C55", "inputs": [63, 4] }\n' >"$work/sim.json"
build/release/bin/bxsimcard --config "$work/sim.json" --bind 127.0.0.1 --port 0 </dev/null >"$work/card.txt" &
card=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$work/card.txt")
  if [ -n "$port" ] || ! kill -0 "$card" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "sdk-tour: the simulated card did not say which port it took" >&2
  exit 1
fi
echo "sdk-tour: the simulated card listens on 127.0.0.1 port $port"

# The card by its address, no discovery, and the adapter left to the system.
sed -e 's/"deviceIp": *"[^"]*"/"deviceIp": "127.0.0.1"/' \
    -e "s/\"devicePort\": *[0-9]*/\"devicePort\": $port/" \
    -e 's/"adapterIp": *"[^"]*"/"adapterIp": ""/' \
    -e 's/"discovery": *[a-z]*/"discovery": false/' \
    examples/machine.json >"$work/machine.json"
for key in '"deviceIp": "127.0.0.1"' "\"devicePort\": $port" '"adapterIp": ""' '"discovery": false'; do
  if ! grep -qF "$key" "$work/machine.json"; then
    echo "sdk-tour: examples/machine.json has no line to set $key in; set it by hand as the README says" >&2
    exit 1
  fi
done
cp -r examples/macros "$work/macros"
# The driver's lock files and the SDK's board copies stay in the same folder.
export ProgramData="$work/programdata" LOCALAPPDATA="$work/localappdata"

status=0
build/release/bin/sdk_tour "$work/machine.json" examples/part.ngc || status=$?
stop_card
if [ "$status" -ne 0 ]; then
  keep=1
  echo "sdk-tour: the tour failed ($status); the driver's log is kept in $work/logs" >&2
fi
exit "$status"
