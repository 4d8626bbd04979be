#!/usr/bin/env bash
# Sets up, builds and starts the controller in simulation on the bundled
# demo project (Data/: project "Corvane.prj", a six-axis arm, a motion and a
# logic program). It runs in a working folder of its own, made from Data/
# when missing (default build/run, kept out of git; ZORVAN_RUN_DIR names
# another), so a run never changes tracked files: the controller saves the
# project, the variables and its logs there. Extra arguments go to the
# controller (e.g. --port 4000). Stop it with Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build="$top/build/release"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DZORVAN_BUILD_TESTS=OFF -DZORVAN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target zorvan
run="${ZORVAN_RUN_DIR:-$top/build/run}"
if [ ! -d "$run/Data" ]; then
  mkdir -p "$run"
  cp -R "$top/Data" "$run/Data"
fi
cd "$run"
exec "$build/app/zorvan" --simulate "$@"
