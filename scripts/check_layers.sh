#!/usr/bin/env bash
# Every include in src/ points down: a folder includes only headers of itself or of the folders before it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LAYERS=(util xml recording boundary model playback devices plugin)
declare -A rank owner
for i in "${!LAYERS[@]}"; do rank[${LAYERS[$i]}]=$i; done
for dir in "${LAYERS[@]}"; do
  for h in "$ROOT/src/$dir"/*.h; do [ -e "$h" ] && owner[$(basename "$h")]=$dir; done
done
status=0
for dir in "${LAYERS[@]}"; do
  for f in "$ROOT/src/$dir"/*; do
    [ -e "$f" ] || continue
    while IFS= read -r inc; do
      target=${owner[$inc]:-}
      [ -n "$target" ] || continue
      if [ "${rank[$target]}" -gt "${rank[$dir]}" ]; then
        echo "src/$dir/$(basename "$f") includes $inc from src/$target, a layer above it" >&2
        status=1
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
  done
done
for d in "$ROOT"/src/*/; do
  name=$(basename "$d")
  [ -n "${rank[$name]:-}" ] || { echo "src/$name is not in the list of layers" >&2; status=1; }
done
exit $status
