#!/usr/bin/env bash
# The Debian packages of an already built build/, into build/packages/, checked by lintian.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
OUT="$BUILD/packages"
rm -rf "$OUT"
mkdir -p "$OUT"
if ! (cd "$BUILD" && cpack -G DEB -B "$OUT" >"$OUT/cpack.log" 2>&1); then
  cat "$OUT/cpack.log" >&2
  echo "dev package: cpack failed" >&2
  exit 1
fi
rm -rf "$OUT/_CPack_Packages" "$OUT/cpack.log"
# Errors fail the command; warnings are shown. The tags overridden, with why, are in packaging/lintian/.
status=0
lintian --fail-on error "$OUT"/*.deb >"$OUT/lintian.txt" 2>&1 || status=$?
grep -v '^running with root privileges' "$OUT/lintian.txt" || true
rm -f "$OUT/lintian.txt"
if [ "$status" -ne 0 ]; then
  echo "dev package: lintian reports errors" >&2
  exit 1
fi
echo "packages in $OUT:"
for deb in "$OUT"/*.deb; do
  echo "  $(basename "$deb")"
done
echo "install them with: sudo apt install $OUT/*.deb"
