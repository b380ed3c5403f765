#!/usr/bin/env bash
# ./dev soak [MINUTES]: 255 devices on 32 recordings through the real plug-in for MINUTES (default 10).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec "$ROOT/build/bench/soak" "${1:-10}"
