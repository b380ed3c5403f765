#!/usr/bin/env bash
# ./dev fuzz NAME [SECONDS]: build fuzz_NAME with clang (ASan+UBSan+libFuzzer) and run it
# on a copy of its seed corpus in fuzz-out/NAME. NAME "all" runs every target in turn.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
name="${1:-}"
secs="${2:-60}"
if [ -z "$name" ]; then
  echo "usage: ./dev fuzz NAME|all [SECONDS]   (targets: $(ls fuzz/*_fuzz.cpp 2>/dev/null | xargs -n1 basename | sed 's/_fuzz.cpp//' | tr '\n' ' '))" >&2
  exit 2
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCAMREPLAYER_SANITIZE=fuzz -DCAMREPLAYER_FUZZ=ON -DCAMREPLAYER_TESTS=OFF -DCAMREPLAYER_BENCH=OFF >/dev/null
targets=()
if [ "$name" = all ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" _fuzz.cpp)"); done
else
  targets=("$name")
fi
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
for t in "${targets[@]}"; do
  cmake --build build-fuzz --target "fuzz_$t" -j "$(nproc)"
  mkdir -p "fuzz-out/$t/corpus" "fuzz-out/$t/crashes"
  if [ -d "fuzz/corpus/$t" ]; then cp -n fuzz/corpus/"$t"/* "fuzz-out/$t/corpus/" 2>/dev/null || true; fi
  echo "fuzzing $t for $secs s (corpus fuzz-out/$t/corpus, crashes fuzz-out/$t/crashes)"
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$secs" -print_final_stats=1 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="fuzz-out/$t/crashes/" "fuzz-out/$t/corpus"
done
