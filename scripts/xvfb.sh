# Sourced: starts a private Xvfb server on a display it picks itself (so two
# servers started at once never take the same one), exports DISPLAY and sets
# xvfb_pid. The caller kills it when done.
start_xvfb() {
  local number_file n
  number_file=$(mktemp)
  # Xvfb writes the display's number once it takes connections.
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$number_file" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 200); do
    n=$(tr -dc 0-9 <"$number_file")
    if [ -n "$n" ]; then
      rm -f "$number_file"
      export DISPLAY=":$n"
      return 0
    fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$number_file"
  kill "$xvfb_pid" 2>/dev/null || true
  echo "no Xvfb server could be started" >&2
  return 1
}
