#!/usr/bin/env bash
# ./dev bench: every benchmark program in build/bench, each with the options its figures are made
# with, then one table of every figure beside its floor or peer from the same run (the lines
# "FIGURE|name|ours|unit|peer-name|peer|ratio|target|verdict|spread" the programs print; see
# bench/figure.h). The table is also written as Markdown to build/bench/summary.md.
# Arguments, when given, go to every program instead of its own options.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
DIR="${CAMREPLAYER_BENCH_DIR:-build/bench}"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

# The runs of a program, one line of options each. Medians of five where one run is too noisy
# (the writer's loops, the configuration pass, the CPU cost of playback and of scenarios).
runs_of() {
  local five="--benchmark_repetitions=5 --benchmark_report_aggregates_only=true"
  case "$1" in
    bench_writer) printf '%s\n' "--benchmark_filter=Floor|Writer $five" "--benchmark_filter=Copy" ;;
    bench_config) printf '%s\n' "$five" ;;
    bench_pacing) printf '%s\n' "--benchmark_filter=Pacing|Scale|Shutdown|IndexPass" "--benchmark_filter=Cost $five" ;;
    bench_scenario) printf '%s\n' "--benchmark_repetitions=9 --benchmark_report_aggregates_only=true" ;;
    # The wall-screen soak: 30 minutes unless CAMREPLAYER_WEB_SOAK_MINUTES says otherwise.
    bench_web_soak) printf '%s\n' "${CAMREPLAYER_WEB_SOAK_MINUTES:-30}" ;;
    *) printf '\n' ;;
  esac
}

status=0
started=$(date +%s)
load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
# In the order of docs/performance.md; programs added later run after these.
ordered=()
for n in reader writer config pacing longrec scenario import peers; do ordered+=("$DIR/bench_$n"); done
for b in "$DIR"/bench_*; do
  case " ${ordered[*]} " in *" $b "*) ;; *) ordered+=("$b") ;; esac
done
set -f  # options such as --benchmark_filter='BM_.*' are not file patterns
for b in "${ordered[@]}"; do
  [ -x "$b" ] || continue
  name="$(basename "$b")"
  if [ $# -gt 0 ]; then runs="$*"; else runs="$(runs_of "$name")"; fi
  while IFS= read -r opts; do
    echo "=== $name $opts" | tee -a "$log"
    # shellcheck disable=SC2086  # the options are words
    "$b" $opts 2>&1 | tee -a "$log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "=== $name failed" | tee -a "$log"; status=1; }
  done <<<"$runs"
done
load_end="$(cut -d' ' -f1-3 /proc/loadavg)"

figures="$(grep -o 'FIGURE|.*' "$log" | sed 's/\x1b\[[0-9;]*m//g')"
echo
echo "=== summary: $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, $(( $(date +%s) - started )) s," \
  "load average $load_start at the start, $load_end at the end"
echo "ratio = ours / floor or peer, both measured in this run; spread = the middle half of the ratios"
echo "of alternating pairs (the ratio is then their median)"
{
  echo "figure|ours|floor or peer|ratio|spread|target|verdict"
  awk -F'|' 'NF > 1 { ours = $4 == "" ? $3 : $3 " " $4; peer = $5 == "" ? "" : $5 ": " $6 " " $4;
               printf "%s|%s|%s|%s|%s|%s|%s\n", $2, ours, peer, $7, $10, $8, $9 }' <<<"$figures"
} | column -t -s '|' -o ' | '

mkdir -p "$DIR"
{
  echo "| Figure | Ours | Floor or peer | Ratio | Spread | Target | |"
  echo "|---|---|---|---|---|---|---|"
  awk -F'|' 'NF > 1 { ours = $4 == "" ? $3 : $3 " " $4; peer = $5 == "" ? "" : $5 ": " $6 " " $4;
               printf "| %s | %s | %s | %s | %s | %s | %s |\n", $2, ours, peer, $7, $10, $8, $9 }' <<<"$figures"
} >"$DIR/summary.md"
exit $status
