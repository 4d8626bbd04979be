#!/usr/bin/env bash
# Runs the motion storm on many more seeds than the test suite does, in the
# sanitizer build: every kinematic family, seeds counted up from a first
# one, until a number of seeds or of minutes has passed. The first failing
# seed is shrunk to the shortest request sequence that still fails and
# printed (a failure, the step it came at, the steps one a line), ready to
# become a named case in tests/cri/StormTest.cpp.
#
# With --drives it runs the drive storm instead (tests/robot/
# RobotDriveStormTest.cpp): the robot master over emulated CANopen drives
# and QTX modules, faults injected at random (module restarts among them),
# motors switched off and on while the drives roll on by themselves,
# encoder glitches, reset and enable pressed through controlled stops,
# referencing asked at random (one joint, reference-all delay- or
# event-driven, with the referencing program) while each emulated drive
# runs its own and moves its zero; judged on what the drives receive and on
# what is left referenced; each seed on every family over both buses. A
# failing seed is printed with its steps (cycle: what happened), not
# shrunk.
#
# With --platform it runs the platform storm instead (tests/robot/
# PlatformDriveStormTest.cpp): the arm on QTX with a mobile platform's
# wheels beside it, random missions, a wheel's fault, silence, restart or
# power loss under a mission, the motors switched off under one, resets and
# starts; judged on what the wheels and drives receive and on what becomes
# of each mission; each seed on both platform families. A failing seed is
# printed with its steps.
#
# With --path-files it runs the path-file storm instead (tests/robot/
# RobotPathFileStormFamilyTest.cpp): a joint move and a path file of twelve
# points, on each family's robot file and on variants of it (joint limits,
# AccLin, the five-axis arm's links drawn anew), interrupted by pauses,
# continues, stops, fresh starts, overrides and jogs; judged on the
# set-point monitor, each run's end, and (reported, not failed) the steps
# the Path command held within the joints' limits off its way. The first
# failing case is shrunk to the fewest interruptions and printed.
set -euo pipefail
usage() {
  cat <<'EOF'
Usage: scripts/storm.sh [SEEDS | --minutes M] [--first N] [--family NAME] [--survey] [--replay FILE]
       scripts/storm.sh --drives [SEEDS | --minutes M] [--first N] [--family NAME] [--bus BUS]
                        [--cycles N] [--no-referencing] [--survey]
       scripts/storm.sh --platform [SEEDS | --minutes M] [--first N] [--family NAME] [--cycles N]
       scripts/storm.sh --path-files [SEEDS | --minutes M] [--first N] [--family NAME] [--survey]
                        [--times] [--replay FILE]

  SEEDS          how many seeds to run (each on every family); default 50
  --minutes M    run seeds for M minutes instead
  --first N      the first seed (default 1000; the suite runs a few below)
  --family NAME  only this kinematic family (Arm6, ScaraTool, Plane3, ...)
  --survey       print every failing seed in one line, shrink nothing
  --replay FILE  run the steps in FILE (as printed) once on each family
  --release      use the optimised build instead (faster, no sanitizers)
  --drives       the drive storm (seeds on every family over CANopen and QTX)
  --bus BUS      with --drives: only CANopen or only QTX
  --cycles N     with --drives: cycles a run (default 2000); with
                 --platform (default 3000)
  --platform     the platform storm (seeds on Differential and Mecanum)
  --no-referencing  with --drives: ask for no referencing (the seeds as
                 they ran before the storm covered it)
  --path-files   the path-file storm (seeds on every family, own robot
                 files and variants); --replay takes a case as printed
  --times        with --path-files: each run that held, the cycles its
                 program took to its end (to compare builds' speed)
  --help         this text

Exit status 0 when every seed held, 1 when one failed.
EOF
}
top=$(cd "$(dirname "$0")/.." && pwd)
seeds=50
minutes=
first=1000
family=
survey=
times=
replay=
build=asan
drives=
platform=
pathfiles=
bus=
cycles=
referencing=1
while [ $# -gt 0 ]; do
  case "$1" in
  --help | -h) usage; exit 0 ;;
  --minutes) minutes="$2"; seeds=0; shift 2 ;;
  --first) first="$2"; shift 2 ;;
  --family) family="$2"; shift 2 ;;
  --survey) survey=1; shift ;;
  --times) times=1; shift ;;
  --replay) replay=$(realpath "$2"); shift 2 ;;
  --release) build=release; shift ;;
  --drives) drives=1; shift ;;
  --platform) platform=1; shift ;;
  --path-files) pathfiles=1; shift ;;
  --bus) bus="$2"; shift 2 ;;
  --cycles) cycles="$2"; shift 2 ;;
  --no-referencing) referencing=0; shift ;;
  [0-9]*) seeds="$1"; shift ;;
  *) usage >&2; exit 2 ;;
  esac
done
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
if [ ! -f "$top/build/$build/build.ninja" ]; then
  echo "storm: configure the build first (scripts/test.sh${build/asan/} -R none)" >&2
  exit 2
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$top/tests/lsan.supp:print_suppressions=0}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
# Runs a search of test_robot (its test filter, the word its own lines
# start with) with the environment given as NAME=VALUE words, and prints
# the storm's own lines (the controller's log only when the run broke).
robot_search() {
  local filter="$1" marker="$2"
  shift 2
  cmake --build "$top/build/$build" --target test_robot >/dev/null
  set +e
  env "$@" "$top/build/$build/tests/robot/test_robot" --gtest_filter="$filter" --gtest_also_run_disabled_tests \
    >"$scratch/out.txt" 2>&1
  status=$?
  set -e
  if grep -q "^$marker" "$scratch/out.txt"; then
    awk -v m="$marker" '$0 ~ "^" m " FAILED" { block = 1 } block || $0 ~ "^" m { print } $0 ~ m " END" { block = 0 }' \
      "$scratch/out.txt" | grep -v '	\(INFO\|DEBUG\|WARN\|ERROR\|FATAL\):'
  else
    tail -50 "$scratch/out.txt"
  fi
  [ "$status" = 0 ] && exit 0 || exit 1
}
if [ -n "$drives" ]; then
  robot_search 'DriveStormSearch.*' 'DRIVE STORM' \
    ZORVAN_DRIVE_STORM_SEEDS="$seeds" ZORVAN_DRIVE_STORM_MINUTES="${minutes:-0}" ZORVAN_DRIVE_STORM_FIRST="$first" \
    ZORVAN_DRIVE_STORM_FAMILY="$family" ZORVAN_DRIVE_STORM_BUS="$bus" ZORVAN_DRIVE_STORM_CYCLES="$cycles" \
    ZORVAN_DRIVE_STORM_SURVEY="$survey" ZORVAN_DRIVE_STORM_REFERENCING="$referencing"
fi
if [ -n "$platform" ]; then
  robot_search 'PlatformDriveStormSearch.*' 'PLATFORM STORM' \
    ZORVAN_PLATFORM_STORM_SEEDS="$seeds" ZORVAN_PLATFORM_STORM_MINUTES="${minutes:-0}" \
    ZORVAN_PLATFORM_STORM_FIRST="$first" ZORVAN_PLATFORM_STORM_FAMILY="$family" ZORVAN_PLATFORM_STORM_CYCLES="$cycles"
fi
if [ -n "$pathfiles" ]; then
  robot_search 'PathFileStormSearch.*' 'PATH STORM' \
    ZORVAN_PATH_STORM_SEEDS="$seeds" ZORVAN_PATH_STORM_MINUTES="${minutes:-0}" ZORVAN_PATH_STORM_FIRST="$first" \
    ZORVAN_PATH_STORM_FAMILY="$family" ZORVAN_PATH_STORM_SURVEY="$survey" ZORVAN_PATH_STORM_TIMES="$times" \
    ZORVAN_PATH_STORM_REPLAY="$replay"
fi
cmake --build "$top/build/$build" --target test_cri >/dev/null
set +e
ZORVAN_STORM_SEEDS="$seeds" ZORVAN_STORM_MINUTES="${minutes:-0}" ZORVAN_STORM_FIRST="$first" \
  ZORVAN_STORM_FAMILY="$family" ZORVAN_STORM_SURVEY="$survey" ZORVAN_STORM_REPLAY="$replay" \
  "$top/build/$build/tests/cri/test_cri" --gtest_filter='StormSearch.*' --gtest_also_run_disabled_tests \
  >"$scratch/out.txt" 2>&1
status=$?
set -e
# The storm's own lines; the controller's log only when the run broke.
if grep -q '^STORM' "$scratch/out.txt"; then
  sed -n '/^STORM/,/^STORM END/p' "$scratch/out.txt" | grep -v '	\(INFO\|DEBUG\|WARN\|ERROR\|FATAL\):'
else
  tail -50 "$scratch/out.txt"
fi
[ "$status" = 0 ] && exit 0 || exit 1
