#!/usr/bin/env bash
# End-to-end run of the real program under a virtual X server: opens an HDR picture from
# the command line, switches the compression on, saves the result, shows every dock and
# takes a screenshot of the window (docs/screenshot.png by default).
# Needs a built program; installs xvfb-run, xdotool and xwd when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--session" ]; then
  program=$2 picture=$3 shot=$4
  "$program" "$picture" &
  pid=$!
  trap 'kill $pid 2>/dev/null || true' EXIT
  # The title names the output once the picture is open and rendered.
  window=$(timeout 60 xdotool search --sync --name "^velarin - " | head -n 1)
  xdotool windowsize --sync "$window" 1560 960
  xdotool windowmove --sync "$window" 0 0
  xdotool windowfocus --sync "$window"
  sleep 1
  xdotool key alt+l      # "&lumivar": compression on
  sleep 1
  xdotool key ctrl+s     # "&Save..." next to the input
  sleep 1
  # View menu: four zoom entries, then the six docks; the first dock is open already.
  for position in 6 7 8 9 10; do
    xdotool key alt+v
    sleep 0.3
    for _ in $(seq 2 "$position"); do xdotool key Down; done
    xdotool key Return
    sleep 0.5
  done
  xdotool key ctrl+f     # "&Fit to Window" with the docks in place
  sleep 1
  xwd -silent -id "$window" >"$shot"
  xdotool key ctrl+q
  wait $pid || true
  trap - EXIT
  exit 0
fi

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
OUT=${1:-docs/screenshot.png}
program=$BUILD_DIR/app/velarin
[ -x "$program" ] || { echo "build the program first: $program is missing" >&2; exit 1; }
for tool in xvfb-run xdotool xwd; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (Debian: xvfb xdotool x11-apps)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 scripts/e2e_tools.py hdr "$work/scene.hdr"
# A settings store of this run only.
export XDG_CONFIG_HOME="$work/config"
xvfb-run -a -s "-screen 0 1600x1000x24" "$0" --session "$(realpath "$program")" "$work/scene.hdr" \
  "$work/shot.xwd"
[ -s "$work/scene_vrk.jpg" ] || { echo "the result was not saved" >&2; exit 1; }
mkdir -p "$(dirname "$OUT")"
python3 scripts/e2e_tools.py png "$work/shot.xwd" "$OUT"
echo "saved $work/scene_vrk.jpg ($(stat -c %s "$work/scene_vrk.jpg") bytes); screenshot in $OUT"
