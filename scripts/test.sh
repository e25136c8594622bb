#!/usr/bin/env bash
# Installs what is missing, configures, builds everything (tests, tools and
# benchmarks) and runs every test with ctest.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-sanitize/
#   scripts/test.sh --fuzz [S]   clang + libFuzzer build in build-fuzz/; runs every
#                                fuzz target for S seconds (default 60)
# Extra arguments after the flags are passed to ctest (e.g. -R Logger).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=1
  shift
elif [ "${1:-}" = "--fuzz" ]; then
  seconds="${2:-60}"
  scripts/deps.sh --fuzz
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_FUZZ=ON \
    -DQX_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)"
  status=0
  for target in build-fuzz/tests/*_fuzz; do
    name=$(basename "$target" _fuzz)
    corpus=tests/fuzz/corpus/$name
    work=build-fuzz/corpus-$name
    mkdir -p "$work"
    echo "fuzz: $name for ${seconds}s"
    if ! "$target" -max_total_time="$seconds" -print_final_stats=1 "$work" $( [ -d "$corpus" ] && echo "$corpus" ); then
      status=1
    fi
  done
  exit $status
fi

scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
if [ "$sanitize" = 1 ]; then
  dir=build-sanitize
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON -DQX_BENCH=OFF >/dev/null
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
  dir=build
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi

cmake --build "$dir" -j "$jobs"
cd "$dir"
ctest --output-on-failure -j "$jobs" "$@"
