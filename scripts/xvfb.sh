# Sourced: starts a private Xvfb server on the first free display from 90 on,
# exports DISPLAY and sets xvfb_pid. The caller kills it when done.
start_xvfb() {
  local n
  for n in $(seq 90 189); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do
      if DISPLAY=":$n" xdotool getdisplaygeometry >/dev/null 2>&1; then
        export DISPLAY=":$n"
        return 0
      fi
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$xvfb_pid" 2>/dev/null || true
  done
  echo "no Xvfb server could be started" >&2
  return 1
}
