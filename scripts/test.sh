#!/usr/bin/env bash
# Sets up, builds (with AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs the whole test suite. The benchmarks are compiled too, not run.
# With --release first, it builds and runs the suite with the optimised flags
# users run (build/release, no sanitizers) instead: faults and timing that
# only show when the code runs fast. Other arguments go to ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
--tsan)
  # ThreadSanitizer instead: build/tsan, every test and the controller the
  # process tests start run with the suppressions for Debian's libraries
  # that are built without it (gRPC, protobuf, Abseil, ...). Any report
  # fails its test. Further arguments go to ctest.
  shift
  "$top/scripts/setup.sh"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
  cmake -S "$top" -B "$top/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1 -D_GLIBCXX_ASSERTIONS" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
        -DZORVAN_TSAN=ON -DZORVAN_BUILD_TESTS=ON -DZORVAN_BUILD_BENCH=OFF -DZORVAN_TEST_CXX_FLAGS=-Og >/dev/null
  cmake --build "$top/build/tsan"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$top/tests/tsan.supp:second_deadlock_stack=1}"
  cd "$top/build/tsan"
  exec ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
  ;;
esac
release=0
if [ "${1:-}" = "--release" ]; then
  release=1
  shift
fi
"$top/scripts/setup.sh"
# The test programs use a precompiled GoogleTest header; ccache caches
# their sources only with this sloppiness.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
if [ "$release" = 1 ]; then
  # The same folder and build type as scripts/run.sh, so the libraries are
  # shared with the controller users start.
  build="$top/build/release"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DZORVAN_SANITIZE=OFF -DZORVAN_TSAN=OFF -DZORVAN_TEST_CXX_FLAGS= \
        -DZORVAN_BUILD_TESTS=ON -DZORVAN_BUILD_BENCH=ON >/dev/null
  cmake --build "$build"
  cd "$build"
  exec ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
fi
build="$top/build/asan"
# -O1 with line tables: what the sanitizers want, and a third of the
# compile time of -O2 -g; assertions stay on. Test and benchmark programs
# build with -Og, which halves their sanitizer compile time.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1 -D_GLIBCXX_ASSERTIONS" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
      -DZORVAN_SANITIZE=ON -DZORVAN_BUILD_TESTS=ON -DZORVAN_BUILD_BENCH=ON -DZORVAN_TEST_CXX_FLAGS=-Og >/dev/null
cmake --build "$build"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$top/tests/lsan.supp:print_suppressions=0}"
cd "$build"
# Twice as many tests as cores: many wait on sockets, processes and
# peers, and every one waits for its events, not for a time (on two cores
# the suite takes about half the time it takes one test a core).
ctest --output-on-failure --no-tests=error -j "$(($(nproc) * 2))" "$@"
