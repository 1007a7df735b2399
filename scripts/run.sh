#!/usr/bin/env bash
# Installs what is missing, builds an optimised tree and runs the example
# program on the example machine in simulated time. Arguments go to bxrun
# (for example: --svg path.svg examples/part.ngc, or --simcard to stream the
# program in real time through the card driver to a simulated card).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBX_BUILD_TESTS=OFF
cmake --build build/release -j"$(nproc)" --target bxrun tarvik_driver bxsimcard_program
exec ./build/release/bin/bxrun "$@"
