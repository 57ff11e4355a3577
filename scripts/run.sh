#!/usr/bin/env bash
# Sets up, builds, and runs the programs on the sample data in examples/:
# gridprobe answers 0 (data.txt) and prints its result; surfview answers
# "5 0" (test.txt) and opens its window. Without a display the window is
# drawn under Xvfb, saved as build/surfview.png (or .xwd without ImageMagick),
# and closed with q.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

cd "$root/examples"
echo "== gridprobe on examples/data.txt"
echo 0 | "$root/build/gridprobe/gridprobe"

echo "== gridsample on examples/data.txt, at (2, 3.5) and (2, 4.75)"
printf '2 3.5\n2 4.75\n' | "$root/build/gridsample/gridsample" data.txt

echo "== surfview on examples/test.txt"
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "(press q, Q or Esc in the window to quit)"
  echo "5 0" | "$root/build/surfview/surfview"
  exit 0
fi

# No display: a private Xvfb server.
source "$root/scripts/xvfb.sh"
start_xvfb
log=$(mktemp)
trap 'kill $xvfb_pid 2>/dev/null; rm -f "$log"' EXIT

echo "5 0" | LIBGL_ALWAYS_SOFTWARE=1 "$root/build/surfview/surfview" >"$log" &
viewer=$!
window=$(timeout 30 xdotool search --sync --name "OpenGL example 9" | head -n 1)
timeout 30 sh -c "until grep -q '^n_y' '$log'; do sleep 0.1; done"
# Without a window manager the window sits at (-1, -1), a pixel off the
# screen: moved onto it, the window is captured whole, 1200 x 800.
xdotool windowmove --sync "$window" 0 0
sleep 0.5
# As PNG where ImageMagick is there (check.sh installs it), else as X's own
# window dump, which xwud -in shows.
shot="$root/build/surfview.xwd"
command -v convert >/dev/null && shot="$root/build/surfview.png"
xwd -id "$window" -silent | if [ "${shot##*.}" = png ]; then convert xwd:- "$shot"; else cat >"$shot"; fi
xdotool key --window "$window" q 2>/dev/null || true
wait "$viewer" || true
cat "$log"
echo "(window saved as ${shot#"$root"/})"
