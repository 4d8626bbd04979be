#!/usr/bin/env bash
# Fails (exit 1, naming each file with its length) when a C++ file of the
# checkout is longer than 800 lines: past that a file holds more than one
# responsibility and is split along them.
# Usage: scripts/check-size.sh [--root <checkout>] [--most N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
most=800
while [[ $# -gt 0 ]]; do
    case "$1" in
    --root) root=$(cd "$2" && pwd); shift 2 ;;
    --most) most=$2; shift 2 ;;
    *) echo "usage: $0 [--root <checkout>] [--most N]" >&2; exit 2 ;;
    esac
done
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -co --exclude-standard '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||')
fi
[[ ${#files[@]} -eq 0 ]] && exit 0
mapfile -t long < <(printf '%s\0' "${files[@]}" | xargs -0 -r wc -l |
                    awk -v most="$most" '$2 != "total" && $1 > most { print $2 " has " $1 " lines" }')
if [[ ${#long[@]} -gt 0 ]]; then
    printf '%s\n' "${long[@]}"
    echo "Split each along its responsibilities to at most $most lines."
    exit 1
fi
