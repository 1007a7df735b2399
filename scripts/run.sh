#!/usr/bin/env bash
# Installs what is missing, builds an optimised tree and runs the example
# program on the example machine in simulated time. Arguments go to bxrun
# (for example: --svg path.svg examples/part.ngc, or --simcard to stream the
# program in real time through the card driver to a simulated card); the
# paths among them are taken from the caller's folder, as given.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBX_BUILD_TESTS=OFF
cmake --build "$root/build/release" -j"$(nproc)" --target bxrun tarvik_driver bxsimcard_program
exec "$root/build/release/bin/bxrun" "$@"
