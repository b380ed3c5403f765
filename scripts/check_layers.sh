#!/usr/bin/env bash
# Every include points down: a folder includes only headers of itself or of the folders before it.
# The plug-in's folders come first, the host stand-in right above the boundary it speaks (so that
# it can use nothing of the plug-in's inside), then the tool's folders: its host/ and media/
# include nothing from commands/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LAYERS=(src/util src/xml src/recording src/boundary host src/model src/playback src/devices src/plugin
        tools/camreplay/media tools/camreplay/web tools/camreplay/host tools/camreplay/commands)
declare -A rank owner
for i in "${!LAYERS[@]}"; do rank[${LAYERS[$i]}]=$i; done
for dir in "${LAYERS[@]}"; do
  for h in "$ROOT/$dir"/*.h; do
    [ -e "$h" ] || continue
    name=$(basename "$h")
    if [ -n "${owner[$name]:-}" ]; then
      echo "$dir/$name and ${owner[$name]}/$name: one header name in two folders" >&2
      exit 1
    fi
    owner[$name]=$dir
  done
done
status=0
for dir in "${LAYERS[@]}"; do
  for f in "$ROOT/$dir"/*.h "$ROOT/$dir"/*.cpp; do
    [ -e "$f" ] || continue
    while IFS= read -r inc; do
      target=${owner[$inc]:-}
      [ -n "$target" ] || continue
      if [ "${rank[$target]}" -gt "${rank[$dir]}" ]; then
        echo "$dir/$(basename "$f") includes $inc from $target, a layer above it" >&2
        status=1
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
  done
done
for d in "$ROOT"/src/*/ "$ROOT"/tools/camreplay/*/; do
  name=${d#"$ROOT"/}
  name=${name%/}
  [ -n "${rank[$name]:-}" ] || { echo "$name is not in the list of layers" >&2; status=1; }
done
exit $status
