#!/usr/bin/env bash
# Sets up, builds and starts the controller. Extra arguments go to the
# controller (today it only logs its name and version).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build="$top/build/release"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DZORVAN_BUILD_TESTS=OFF -DZORVAN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target zorvan
cd "$top"
exec "$build/app/zorvan" "$@"
