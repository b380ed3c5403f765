#!/usr/bin/env bash
# ./dev demo [--web] [SECONDS]: make a sample recording of four cameras with sound and
# replay it through the plug-in as two live devices, then say how to play what arrived.
# SECONDS (default 20, or CAMREPLAYER_DEMO_SECONDS) is how long the replay runs.
# --web serves the live page of the cameras instead, prints its URL and runs until Ctrl-C
# (or SECONDS when given); CAMREPLAYER_DEMO_WEB is its [ADDRESS:]PORT (default 0: a free port).
# --rtsp serves the cameras as RTSP streams instead, prints their URLs and an ffplay line and runs
# until Ctrl-C (or SECONDS); CAMREPLAYER_DEMO_RTSP is its [ADDRESS:]PORT (default 8554).
# CAMREPLAYER_BUILD_DIR picks the build (default build/), CAMREPLAYER_DEMO_DIR the
# folder for the recording, the saved streams and the plug-in's startup file.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

web=""
rtsp=""
if [ "${1:-}" = "--web" ]; then
  web="${CAMREPLAYER_DEMO_WEB:-0}"
  shift
elif [ "${1:-}" = "--rtsp" ]; then
  rtsp="${CAMREPLAYER_DEMO_RTSP:-8554}"
  shift
fi
duration="${1:-${CAMREPLAYER_DEMO_SECONDS:-20}}"
if [ $# -gt 1 ] || ! [[ "$duration" =~ ^[0-9]+([.][0-9]+)?$ ]] || [ "$duration" = 0 ]; then
  echo "usage: ./dev demo [--web|--rtsp] [SECONDS]   (how long the replay runs; default 20, with --web or --rtsp" \
       "until Ctrl-C)" >&2
  exit 2
fi
build="${CAMREPLAYER_BUILD_DIR:-build}"
demo="${CAMREPLAYER_DEMO_DIR:-$build/demo}"
tool="$build/camreplay"
if [ ! -x "$tool" ]; then
  echo "demo: $tool is missing; build first (./dev build)" >&2
  exit 1
fi

mkdir -p "$demo"
rm -rf "$demo/frames"

echo "== 1. A sample recording: four cameras and a microphone, 30 s, motion 4 s in every 8 s"
"$tool" make-sample "$demo/sample.ps" --seconds 30 --cameras 4 --audio --motion 4/8

# A run that serves the cameras (--web or --rtsp) until Ctrl-C, or SECONDS when given.
serve() {
  local seconds=()
  if [ "$1" -eq 1 ]; then seconds=(--seconds "$duration"); fi
  shift
  local status=0
  "$tool" host "$demo/sample.ps#2.4.1" --workdir "$demo" "$@" "${seconds[@]}" || status=$?
  # Ctrl-C is how this run is meant to end.
  if [ "$status" -ne 0 ] && [ "$status" -ne 130 ]; then
    echo "== The replay did not deliver to every camera (exit code $status); see the messages above." >&2
    exit "$status"
  fi
  exit 0
}

if [ -n "$rtsp" ]; then
  port="${rtsp##*:}"
  host="127.0.0.1"
  if [ "$rtsp" != "$port" ]; then host="${rtsp%:*}"; fi
  if [ "$host" = "0.0.0.0" ]; then host="127.0.0.1"; fi
  echo
  echo "== 2. The plug-in replays it as two devices of four cameras and a microphone each, served as"
  echo "      RTSP streams (the URLs are printed below once the cameras connect). Ctrl-C ends the run."
  if [ "$port" != 0 ]; then
    echo "      To watch the first camera with its sound:"
    echo "        ffplay -rtsp_transport tcp rtsp://$host:$port/dev-001/video-0"
  fi
  echo
  serve $# --rtsp "$rtsp"
fi

if [ -n "$web" ]; then
  echo
  echo "== 2. The plug-in replays it as two devices of four cameras and a microphone each; open the"
  echo "      web view printed below in a browser. Ctrl-C ends the run."
  echo
  serve $# --web "$web"
fi

echo
echo "== 2. The plug-in replays it for $duration s as two devices of four cameras and a microphone each"
echo "      (address value sample.ps#2.4.1; the cameras connect about a second after the start)"
echo
status=0
"$tool" host "$demo/sample.ps#2.4.1" --seconds "$duration" --workdir "$demo" \
  --save-frames "$demo/frames" --events "$demo/events.jsonl" || status=$?

echo
if [ "$status" -ne 0 ]; then
  echo "== The replay did not deliver to every camera (exit code $status); see the messages above." >&2
  exit "$status"
fi
first="$(ls "$demo"/frames/dev-001-in-00.* 2>/dev/null | head -n 1 || true)"
echo "== 3. What arrived is in $demo/frames, one elementary stream per input. Play a camera with"
echo "        ffplay -f mpegvideo ${first:-$demo/frames/dev-001-in-00.m2v}"
echo "      and the microphone with"
echo "        ffplay -f mulaw -ar 8000 -ac 1 $demo/frames/dev-001-in-16.ul"
echo "      Every event is a JSON line in $demo/events.jsonl; the plug-in kept its devices in"
echo "      $demo/camreplayer.xml. More: $tool host --help, and docs/user-guide.md."
