#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang's libFuzzer (and AddressSanitizer
# and UndefinedBehaviorSanitizer) in build/fuzz and runs each for the given
# number of seconds (default 60): all targets, or those named after the time.
#
#   scripts/fuzz.sh [seconds] [target ...]      e.g. scripts/fuzz.sh 300 qtx_receive
#   scripts/fuzz.sh --help                      usage and the target names
#
# Each target starts from its committed seed corpus (fuzz/corpus/<target>)
# and keeps what it finds in build/fuzz/corpus/<target>; an input that
# crashes, leaks or hangs lands in build/fuzz/findings/. Copy a small input
# that shows a fixed fault into fuzz/corpus/<target>/: the test suite replays
# every seed (tests/fuzz) without clang.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "Usage: scripts/fuzz.sh [seconds] [target ...]"
  echo "Runs each fuzz target (all, or those named) for the given number of seconds (default 60)."
  echo "Targets: $(find "$top/fuzz/corpus" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort | tr '\n' ' ')"
}
# Every argument is checked before the long clang build starts: libFuzzer
# takes a time that is no number (or 0) for no limit at all.
refuse() {
  echo "scripts/fuzz.sh: $1" >&2
  usage >&2
  exit 2
}
for argument in "$@"; do
  case "$argument" in
  -h | --help)
    usage
    exit 0
    ;;
  esac
done
seconds=60
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  [[ $1 =~ ^0*[1-9][0-9]{0,8}$ ]] || refuse "the number of seconds must be from 1 to 999999999"
  seconds=$((10#$1))
  shift
fi
targets=("$@")
for target in "${targets[@]}"; do
  case "$target" in
  -*) refuse "unknown option '$target'" ;;
  esac
  [[ $target =~ ^[A-Za-z0-9_]+$ && -d $top/fuzz/corpus/$target ]] || refuse "no fuzz target '$target'"
done
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(find "$top/fuzz/corpus" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)

"$top/scripts/setup.sh"
build="$top/build/fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
      -DZORVAN_FUZZ=ON -DZORVAN_BUILD_TESTS=OFF -DZORVAN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"

mkdir -p "$build/findings" "$build/run"
# Undefined behaviour ends a run as a finding (reported only, it went by
# unnoticed); leaks inside third-party libraries that the caller cannot
# free are suppressed, as in the test suite.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$top/tests/lsan.supp:print_suppressions=0}"
failed=()
for target in "${targets[@]}"; do
  echo "== fuzz_$target for ${seconds}s"
  mkdir -p "$build/corpus/$target"
  # Log files and written files stay in the run folder; the system's log
  # lines (standard output) are dropped, libFuzzer reports on standard error.
  # A run removes its scratch folder at exit; one that ends in a finding
  # cannot, so each run gets a temporary folder of its own, removed here.
  tmp="$build/run/tmp-$target"
  mkdir -p "$tmp"
  if ! (cd "$build/run" && TMPDIR="$tmp" "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
          -artifact_prefix="$build/findings/$target-" "$build/corpus/$target" "$top/fuzz/corpus/$target" >/dev/null); then
    failed+=("$target")
  fi
  rm -rf "$tmp"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Findings in ${failed[*]} (see $build/findings)"
  exit 1
fi
