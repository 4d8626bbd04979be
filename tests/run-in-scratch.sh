#!/bin/sh
# Runs one test program in a fresh scratch folder of its own: components
# write files (log files, variable storage, frames) into the working
# directory, and test processes run side by side.
root="${ZORVAN_SCRATCH_ROOT:-${TMPDIR:-/tmp}/zorvan-scratch}"
mkdir -p "$root" || exit 1
dir=$(mktemp -d "$root/run.XXXXXX") || exit 1
cd "$dir" || exit 1
"$@"
rc=$?
cd / && rm -rf "$dir"
exit $rc
