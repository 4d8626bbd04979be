#!/usr/bin/env bash
# Fails (exit 1, naming each file) when a C++ file of the checkout differs
# from .clang-format; scripts/format.sh mends them.
# Usage: scripts/check-format.sh [--root <checkout>]   (default: this checkout)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${1:-}" == "--root" ]]; then
    root=$(cd "$2" && pwd)
fi
cd "$root"
command -v clang-format >/dev/null || { echo "clang-format is not installed"; exit 2; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -co --exclude-standard '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||')
fi
[[ ${#files[@]} -eq 0 ]] && exit 0
# One clang-format for many files; each file laid out otherwise is named in
# its warnings ("<file>:<line>:<col>: error: code should be clang-formatted").
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
                   xargs -0 -r -n 200 clang-format --style=file --dry-run -Werror 2>&1 >/dev/null |
                   sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [[ ${#bad[@]} -gt 0 ]]; then
    printf '%s differs from .clang-format\n' "${bad[@]}"
    echo "Run scripts/format.sh (or scripts/format.sh --all) and commit."
    exit 1
fi
