#!/usr/bin/env bash
# ./dev soak [MINUTES]: 255 devices on 32 recordings through the real plug-in for MINUTES (default 10),
# then 2 long recordings (1.44 M packets each) for as long again.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/build/bench/soak" "${1:-10}"
exec "$ROOT/build/bench/soak" --long "${1:-10}"
