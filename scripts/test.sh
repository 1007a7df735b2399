#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (the benchmark programs too, without running them)
# and runs every test; then builds the threaded suites with ThreadSanitizer
# and runs them again. Each stage's time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
# Line tables only: sanitizer reports keep their files and lines, and the
# build is far smaller and faster than with full debug information. Test
# programs' own files compile without optimisation (half the time); the code
# they test keeps -O1.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DBX_TEST_CODE_OPTIONS=-O0)

times=()
started=$SECONDS
# CI shows only the end of the output: after a failed run, repeat each failed
# check and sanitizer report with the lines that say why.
failures() {
  local log="$1/Testing/Temporary/LastTest.log"
  echo "test.sh: what failed in $1:"
  grep -a -A8 -E ': Failure$|^\[  FAILED  \]|ERROR: (Address|Thread|Leak)Sanitizer|SUMMARY: |runtime error:' \
    "$log" | head -n 300 || true
}
stage() {
  times+=("$(printf '%-36s %4d s' "$1" $((SECONDS - started)))")
  started=$SECONDS
}

# The benchmark programs are built here too (not run), so that none of them
# stops building unnoticed; their own files compile as the tests' do.
cmake -S . -B build/asan "${common[@]}" "-DBX_SANITIZE=address;undefined" -DBX_BUILD_BENCH=ON
cmake --build build/asan -j"$jobs"
stage "AddressSanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" || { rc=$?; failures build/asan; exit $rc; }
stage "AddressSanitizer tests"

cmake -S . -B build/tsan "${common[@]}" -DBX_SANITIZE=thread -DBX_TEST_LABEL=threads -DBX_BUILD_TOOLS=OFF
cmake --build build/tsan -j"$jobs" --target bx_threads_tests
stage "ThreadSanitizer build"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -L threads --output-on-failure -j"$jobs" || { rc=$?; failures build/tsan; exit $rc; }
stage "ThreadSanitizer tests"

printf 'test.sh: %s\n' "${times[@]}"
