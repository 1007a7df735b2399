#!/usr/bin/env bash
# Runs one fuzz target for a given time and reports any finding.
#
#   ./scripts/fuzz.sh TARGET [SECONDS] [--engine libfuzzer|mutate] [--seed N]
#   ./scripts/fuzz.sh --list
#
# TARGET is a name from tests/fuzz/CMakeLists.txt (ecat_base64, ...); SECONDS
# defaults to 30. The engine is libFuzzer (coverage-guided; clang, installed
# when missing), or the seeded mutation engine of the g++ build (--engine mutate).
# Both run under AddressSanitizer and UndefinedBehaviorSanitizer with the limits
# of every target: 1 s per input, 512 MiB resident. New inputs libFuzzer finds
# collect in build/fuzz/corpus/TARGET; an input that breaks a limit is written
# to build/fuzz/artifacts/TARGET/ and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--list" ]; then
  sed -n 's/^bx_fuzz_target(\([a-z0-9_]*\).*/\1/p' tests/fuzz/CMakeLists.txt
  exit 0
fi
target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS] [--engine libfuzzer|mutate] [--seed N]}
shift
seconds=30
if [ $# -gt 0 ] && [[ $1 != --* ]]; then seconds=$1; shift; fi
engine=libfuzzer
seed=$(date +%s)
while [ $# -gt 0 ]; do
  case $1 in
    --engine) engine=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

seeds=tests/fuzz/corpus/$target
if [ ! -d "$seeds" ]; then
  echo "fuzz.sh: no target '$target' (no folder $seeds); see ./scripts/fuzz.sh --list" >&2
  exit 2
fi
artifacts=$PWD/build/fuzz/artifacts/$target
work=$PWD/build/fuzz/corpus/$target
mkdir -p "$artifacts" "$work"
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" "-DBX_SANITIZE=address;undefined"
        -DBX_BUILD_TOOLS=OFF -DBX_FUZZ_PROGRAMS=ON)
# The resident limit is for what the target holds: ASan's quarantine of freed
# blocks (256 MiB by default) would fill most of it on a long run of a target
# that churns, whichever engine drives it.
asan_options=detect_leaks=1:quarantine_size_mb=64

case $engine in
  libfuzzer)
    ./scripts/install-deps.sh --fuzz
    dir=build/fuzz/libfuzzer
    CC=clang CXX=clang++ cmake -S . -B "$dir" "${common[@]}" -DBX_FUZZ=ON >/dev/null
    cmake --build "$dir" --target "fuzz_$target"
    dict=()
    name=$(sed -n "s/^bx_fuzz_target($target .*DICT \([a-z0-9_]*\).*/\1/p" tests/fuzz/CMakeLists.txt)
    if [ -f "tests/fuzz/dict/${name:-$target}.dict" ]; then dict=("-dict=tests/fuzz/dict/${name:-$target}.dict"); fi
    ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=print_stacktrace=1 \
      "$dir/bin/fuzz_$target" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=512 -seed="$seed" \
      -artifact_prefix="$artifacts/" -print_final_stats=1 "${dict[@]}" "$work" "$seeds"
    ;;
  mutate)
    dir=build/fuzz/mutate
    cmake -S . -B "$dir" "${common[@]}" >/dev/null
    cmake --build "$dir" --target "fuzz_$target"
    ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=print_stacktrace=1 \
      "$dir/bin/fuzz_$target" mutate --seconds "$seconds" --seed "$seed" --artifacts "$artifacts" "$seeds"
    ;;
  *) echo "fuzz.sh: unknown engine $engine (libfuzzer or mutate)" >&2; exit 2 ;;
esac
echo "fuzz.sh: $target ran $seconds s with $engine: no finding"
