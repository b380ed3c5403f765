#!/usr/bin/env bash
# The Debian packages as an administrator gets them: made from the build (cpack),
# extracted into an empty root, and the tool there loads the plug-in there with
# nothing of the build tree on any path.
# usage: package_tree_test.sh BUILD_DIR
set -euo pipefail
BUILD="$(cd "$1" && pwd -P)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/package_tree.XXXXXX")"
tmp="$(cd "$tmp" && pwd -P)"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$BUILD" && cpack -G DEB -B "$tmp/packages" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log" >&2; fail "cpack"; }
root="$tmp/root"
debs=("$tmp"/packages/*.deb)
[ "${#debs[@]}" -eq 2 ] || fail "expected the plug-in and the tool package, got: ${debs[*]}"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done

tool="$root/usr/bin/camreplay"
plugin="$(find "$root/usr/lib" -path '*/camreplayer/libcamreplayer.so')"
[ -x "$tool" ] || fail "no /usr/bin/camreplay in the packages"
[ -f "$plugin" ] || fail "no libcamreplayer.so in a camreplayer folder under /usr/lib"
for f in "$tool" "$plugin"; do
  ! grep -q -F "$BUILD" "$f" || fail "${f#$root} names the build tree $BUILD"
done

work="$tmp/work"
mkdir "$work"
# A clean environment: system paths only, the working directory outside the build tree.
run() { (cd "$work" && env -i PATH=/usr/bin:/bin HOME="$work" TMPDIR="$tmp" "$@"); }

version="$(run "$tool" --version)"
grep -q -x -F "plug-in: $plugin (installed beside the tool)" <<<"$version" \
  || fail "camreplay --version does not name the extracted plug-in: $version"

for sub in $(run "$tool" --help | sed -n '/^Subcommands:/,$ s/^  \([a-z-]*\) .*/\1/p'); do
  page="$root/usr/share/man/man1/camreplay-$sub.1.gz"
  [ -f "$page" ] || fail "no man page for camreplay $sub"
  text="$(zcat "$page" | sed 's/\\-/-/g')"
  for opt in $(run "$tool" "$sub" --help | sed -n '/^Options:/,/^$/p' | grep -o -- '--[a-z][a-z-]*'); do
    grep -q -F -- "$opt" <<<"$text" || fail "camreplay-$sub(1) lacks $opt of camreplay $sub --help"
  done
  grep -q -x "        $sub)" "$root/usr/share/bash-completion/completions/camreplay" \
    || fail "the bash completion lacks camreplay $sub"
done
[ -f "$root/usr/share/man/man1/camreplay.1.gz" ] || fail "no camreplay(1)"
[ -f "$root/usr/share/doc/camreplay/user-guide.md" ] || fail "no user guide under /usr/share/doc/camreplay"
bash -n "$root/usr/share/bash-completion/completions/camreplay" || fail "the bash completion does not parse"
completion="$root/usr/share/bash-completion/completions/camreplay"
grep -q -E '^        help\) .*compgen -W "host info ' "$completion" || fail "camreplay help <TAB> does not offer the commands"
sed -n '/^        info)/,/;;/p' "$completion" | grep -q -E '^ *files=".*--picture' \
  || fail "camreplay info --picture <TAB> does not offer file names"
# A man page's NAME is its whole summary; its DESCRIPTION does not start with the rest of it.
zcat "$root/usr/share/man/man1/camreplay-host.1.gz" | grep -q -F 'show what it delivers' \
  || fail "camreplay-host(1) NAME is cut"
zcat "$root/usr/share/man/man1/camreplay-host.1.gz" | grep -q -F -- '\-\-web [ADDRESS:]PORT' \
  || fail "camreplay-host(1) cuts --web [ADDRESS:]PORT"

run "$tool" make-sample sample.ps --seconds 3 --audio >"$tmp/make-sample.txt" 2>&1 \
  || { cat "$tmp/make-sample.txt" >&2; fail "camreplay make-sample"; }
[ -s "$work/sample.ps" ] && [ -s "$work/sample.psi" ] || fail "make-sample wrote no recording and index"

# The loader's own record of what it opened: the extracted plug-in and nothing from the build tree.
status=0
run env LD_DEBUG=files LD_DEBUG_OUTPUT="$tmp/ld" "$tool" host sample.ps --seconds 2.5 >"$tmp/host.txt" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$tmp/host.txt" >&2; fail "camreplay host exited with $status"; }
grep -q -F "file=$plugin " "$tmp"/ld.* || fail "camreplay host did not load $plugin"
! grep -q -F "$BUILD" "$tmp"/ld.* || fail "camreplay host loaded a file from the build tree: $(grep -F "$BUILD" "$tmp"/ld.* | head -1)"
grep -E -q '^   1  v0 +[1-9][0-9]* ' "$tmp/host.txt" || { cat "$tmp/host.txt" >&2; fail "no video frames arrived"; }
grep -E -q '^   1  a0 +[1-9][0-9]* ' "$tmp/host.txt" || { cat "$tmp/host.txt" >&2; fail "no audio frames arrived"; }
[ -f "$work/camreplayer.xml" ] || fail "the plug-in wrote no startup file in the working directory"
echo "ok: ${debs[*]##*/} extracted; --version, make-sample and host ran from $root"
