#!/usr/bin/env bash
# Builds the benchmarks in a Release build and runs them (all, or those
# given as arguments, e.g. bench_core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# Peers only the benchmarks compare against (large; the tests never need them).
"$top/scripts/setup.sh" "$top/scripts/bench-packages.txt"
build="$top/build/bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DZORVAN_BUILD_TESTS=OFF -DZORVAN_BUILD_BENCH=ON >/dev/null
cmake --build "$build"
cd "$build/bench"
progs=("$@")
[ ${#progs[@]} -gt 0 ] || mapfile -t progs < <(find . -maxdepth 1 -type f -name 'bench_*' -executable -printf '%f\n' | sort)
for p in "${progs[@]}"; do
  echo "== $p"
  "./$p"
done
