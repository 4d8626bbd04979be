#!/usr/bin/env bash
# Formats the C++ files a change touches with the repository's .clang-format:
# the files named, or else every .cpp/.h that differs from main (committed on
# this branch or not yet committed), or with --all the whole tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [[ "${1:-}" == "--all" ]]; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
elif [[ $# -gt 0 ]]; then
    files=("$@")
else
    base=$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)
    mapfile -t files < <({ git diff --name-only --diff-filter=ACMR "$base"; git ls-files --others --exclude-standard; } |
                         grep -E '\.(cpp|h)$' | sort -u)
fi
[[ ${#files[@]} -eq 0 ]] && exit 0
clang-format -i "${files[@]}"
