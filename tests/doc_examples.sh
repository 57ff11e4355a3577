#!/usr/bin/env bash
# Runs every console example of the README and the man pages as written and
# compares its standard output with the lines shown under it.
#
#   doc_examples.sh SOURCE_DIR BUILD_DIR
#
# An example is a line "$ command" inside a README's code block (the
# top one's and bench/'s) or a man page's
# EXAMPLES section, and the lines up to the next "$ " or the block's end are
# its output. The README's run from a folder laid out as the top of the
# checkout (build/ being BUILD_DIR); the man pages' from an empty folder, with
# the programs installed from BUILD_DIR into a scratch prefix that stands for
# /usr. A command that runs surfview is answered in a window under Xvfb: once
# its output has as many lines as shown, q ends it.
set -uo pipefail
source=$1
build=$2
scratch=$(mktemp -d)
xvfb_pid=
trap '[ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
failures=0
examples=0
skipped=0

# Writes the examples of a file as NUL-separated pairs: command, output.
extract_readme() {
  awk '
    /^```/ { if (inside) { flush(); inside = 0 } else { inside = 1; console = 0; first = 1 } next }
    inside && first { first = 0; console = /^\$ / }
    inside && console && /^\$ / { flush(); cmd = substr($0, 3); have = 1; out = ""; next }
    inside && console && have { out = out $0 "\n" }
    function flush() { if (have) printf "%s%c%s%c", cmd, 0, out, 0; have = 0 }
  ' "$1"
}

extract_man() {
  awk '
    /^\.SH/ { examples = ($0 ~ /^\.SH EXAMPLES/) }
    examples && /^\.nf/ { inside = 1; next }
    examples && /^\.fi/ { flush(); inside = 0; next }
    inside && /^\$ / { flush(); cmd = substr($0, 3); have = 1; out = ""; next }
    inside && have { out = out $0 "\n" }
    function flush() { if (have) printf "%s%c%s%c", cmd, 0, out, 0; have = 0 }
  ' "$1" | sed -e 's/\\-/-/g' -e 's/\\e/\\/g'
}

# Runs a command that runs surfview in a folder, under the Xvfb server that
# check has started; prints the first lines of its standard output.
run_surfview() {
  local dir=$1 command=$2 lines=$3 log=$scratch/surfview.log
  # A process group of its own, so that a viewer that does not end can be
  # ended with the shell that started it.
  (cd "$dir" && LIBGL_ALWAYS_SOFTWARE=1 exec setsid bash -c "$command") >"$log" \
    2>"$scratch/stderr" &
  local viewer=$!
  timeout 60 sh -c "until [ \$(wc -l < '$log') -ge $lines ]; do sleep 0.1; done"
  local window
  window=$(timeout 30 xdotool search --sync --name "OpenGL example 9" | head -n 1)
  [ -n "$window" ] && xdotool key --window "$window" q 2>/dev/null
  if ! timeout 30 tail --pid="$viewer" -f /dev/null; then
    kill -- "-$viewer" 2>/dev/null
    echo "(surfview did not end after q)" >>"$scratch/stderr"
  fi
  head -n "$lines" "$log"
}

check() {
  local where=$1 dir=$2 command=$3 want=$4 got
  # A build without the Python module (the sanitizer's) skips its examples.
  if [[ $command == *build/python* ]] && ! compgen -G "$build/python/gridtools/_gridtools*" >/dev/null; then
    skipped=$((skipped + 1))
    return
  fi
  # A build without GDAL (the portable one) skips the raster examples.
  if [[ $command == *gdal_translate* || $command == *.tif* ]] && ! ldd "$build/gridsample/gridsample" | grep -q libgdal; then
    skipped=$((skipped + 1))
    return
  fi
  examples=$((examples + 1))
  if [[ $command == *surfview* ]]; then
    if [ -z "$xvfb_pid" ]; then
      source "$source/scripts/xvfb.sh"
      start_xvfb >/dev/null || return 1
    fi
    got=$(run_surfview "$dir" "$command" "$(printf '%s' "$want" | wc -l)"; echo x)
  else
    got=$(cd "$dir" && bash -c "$command" 2>"$scratch/stderr"; echo x)
  fi
  got=${got%x}
  if [ "$got" != "$want" ]; then
    failures=$((failures + 1))
    echo "FAILED ($where): \$ $command"
    diff <(printf '%s' "$want") <(printf '%s' "$got") | sed 's/^/  /'
    sed 's/^/  stderr: /' "$scratch/stderr"
  fi
}

# The READMEs, from the top of a checkout.
top=$scratch/checkout
mkdir -p "$top"
ln -s "$build" "$top/build"
cp -r "$source/examples" "$top/examples"
for readme in README.md bench/README.md; do
  while IFS= read -r -d '' command && IFS= read -r -d '' want; do
    check "$readme" "$top" "$command" "$want"
  done < <(extract_readme "$source/$readme")
done

# The man pages, installed, from any folder.
prefix=$scratch/usr
cmake --install "$build" --prefix "$prefix" >/dev/null || exit 1
mkdir -p "$scratch/anywhere"
export PATH=$prefix/bin:$PATH
for page in "$source"/man/*.[15]; do
  while IFS= read -r -d '' command && IFS= read -r -d '' want; do
    check "$(basename "$page")" "$scratch/anywhere" \
      "${command//\/usr\/share\/doc\/gridtools/$prefix/share/doc/gridtools}" "$want"
  done < <(extract_man "$page")
done

echo "$examples examples run, $failures failed, $skipped skipped without the Python module or GDAL"
[ "$examples" -gt 0 ] && [ "$failures" -eq 0 ]
