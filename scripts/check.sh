#!/usr/bin/env bash
# Sets up and builds as run.sh does, then runs the whole test suite, each
# build made by its preset in CMakePresets.json: in the
# release build, again in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build without the Linux-only calls, and a
# short fuzzing run of the four readers.
set -euo pipefail
with_checks=1
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

echo "== tests, release build"
summary=$(mktemp)
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure | tee "$summary"

echo "== every target with clang++, warnings as errors, gzip read with zlib"
# zlib is what reads gzip data where ISA-L is not packaged: its tests run here.
cmake --preset clang-zlib -S "$root" >/dev/null
cmake --build "$root/build-clang" -j "$jobs"
ctest --test-dir "$root/build-clang" -j "$jobs" --output-on-failure -R 'Compressed|gzip|zstd|xz' |
  tee -a "$summary"
echo "== the calls from reading a grid file's records down, room by room"
/usr/bin/python3 "$root/scripts/walk.py" "$root/build-clang" read_grid

echo "== tests, built as on a system without Linux's own calls, and without GDAL"
# The program's name from argv[0], all the machine's cores, no pipe resizing
# and no huge pages: what macOS and the BSDs build; rasters refused.
cmake --preset portable -S "$root" >/dev/null
cmake --build "$root/build-portable" -j "$jobs"
ctest --test-dir "$root/build-portable" -j "$jobs" --output-on-failure | tee -a "$summary"

echo "== the programs alone, without the tests, and their Debian package"
cmake --preset package -S "$root" >/dev/null
cmake --build "$root/build-programs" -j "$jobs"
rm -f "$root"/build-programs/gridtools_*.deb
cmake --build "$root/build-programs" --target package >/dev/null
deb=$(ls "$root"/build-programs/gridtools_*.deb)
lintian_log=$(mktemp)
lintian -I --suppress-tags initial-upload-closes-no-bugs "$deb" 2>/dev/null | tee "$lintian_log"
if grep -q '^E:' "$lintian_log"; then
  echo "lintian finds errors in $deb"
  exit 1
fi
if grep -qE 'hardening-no-|binary-has-unneeded-section' "$lintian_log"; then
  echo "the programs in $deb are not built and stripped as Debian builds its own"
  exit 1
fi
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
answer=$(cd "$unpacked/usr/share/doc/gridtools/examples" && echo 0 | "$unpacked/usr/bin/gridprobe")
if ! grep -qx 'ans:   37.000000' <<<"$answer"; then
  printf '%s\n' "$answer"
  echo "the packaged gridprobe does not give 37.000000 on the packaged data.txt"
  exit 1
fi
python_answer=$(cd "$unpacked/usr/share/doc/gridtools/examples" &&
  PYTHONPATH="$unpacked/usr/lib/python3/dist-packages" /usr/bin/python3 -c \
    'import gridtools; print(gridtools.load("data.txt").sample(2, 3.5))')
if [ "$python_answer" != 37.0 ]; then
  echo "the packaged Python module does not give 37.0 on the packaged data.txt: $python_answer"
  exit 1
fi
rm -rf "$unpacked" "$lintian_log"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libzstd1 liblzma5 python3-numpy; do
  if [[ $depends != *"$library"* ]]; then
    echo "$deb does not depend on $library: $depends"
    exit 1
  fi
done
recommends=$(dpkg-deb -f "$deb" Recommends)
if [[ $recommends != *libgdal* ]]; then
  echo "$deb does not recommend GDAL's library, which gridsample opens for rasters: $recommends"
  exit 1
fi
echo "package: $(basename "$deb"), lintian without errors, packaged gridprobe and Python module" \
  "give 37"
echo "package depends on: $depends"

echo "== the Python module installed by pip in a fresh virtual environment, offline"
venv=$(mktemp -d)
# The module a fresh virtual environment's python imports, from outside the
# checkout, and what it samples of data.txt at (2, 3.5).
installed_answer() {
  (cd "$venv" && "$1/bin/python" -c \
    'import gridtools, gridtools.dask, sys; print(gridtools.__file__.startswith(sys.prefix), gridtools.load(sys.argv[1]).sample(2, 3.5))' \
    "$root/examples/data.txt")
}
/usr/bin/python3 -m venv --system-site-packages "$venv/env"
"$venv/env/bin/pip" install --no-build-isolation --no-index -q "$root"
if [ "$(installed_answer "$venv/env")" != "True 37.0" ]; then
  echo "the module pip installed does not give 37.0 on data.txt from its own place: $(installed_answer "$venv/env")"
  exit 1
fi
# The wheel python3 -m build makes, installed in a second environment.
/usr/bin/python3 -m build --no-isolation --wheel --outdir "$venv/dist" "$root" >"$venv/build.log" 2>&1 ||
  { tail -n 30 "$venv/build.log"; echo "python3 -m build made no wheel"; exit 1; }
wheel=$(ls "$venv"/dist/gridtools-*.whl)
/usr/bin/python3 -m venv --system-site-packages "$venv/wheel-env"
"$venv/wheel-env/bin/pip" install --no-index -q "$wheel"
if [ "$(installed_answer "$venv/wheel-env")" != "True 37.0" ]; then
  echo "the module from the wheel does not give 37.0 on data.txt from its own place: $(installed_answer "$venv/wheel-env")"
  exit 1
fi
rm -rf "$venv"
echo "pip install: the module from the virtual environment gives 37, and so does $(basename "$wheel")"

echo "== tests, AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize -S "$root" >/dev/null
cmake --build "$root/build-sanitize" -j "$jobs"
# Allocation failure must reach the readers as a null pointer, as it does
# without the sanitizer.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$root/build-sanitize" -j "$jobs" --output-on-failure | tee -a "$summary"

echo "== fuzzing the four readers, ${FUZZ_SECONDS:-30} s each"
cmake --preset fuzz -S "$root" >/dev/null
cmake --build "$root/build-fuzz" -j "$jobs" --target fuzz_load_grid fuzz_load_surface_pair \
  fuzz_load_xyz fuzz_load_ascii
corpus=$(mktemp -d)
trap 'rm -rf "$corpus" "$summary"' EXIT
for reader in grid surface_pair xyz ascii; do
  cp -r "$root/tests/fuzz/corpus/$reader" "$corpus/$reader"
  if ! "$root/build-fuzz/tests/fuzz/fuzz_load_$reader" -max_total_time="${FUZZ_SECONDS:-30}" \
    "$corpus/$reader" >"$corpus/$reader.log" 2>&1; then
    tail -n 40 "$corpus/$reader.log"
    echo "fuzz_load_$reader found a fault"
    exit 1
  fi
  echo "fuzz_load_$reader: $(grep -E '^Done' "$corpus/$reader.log"), no fault"
done

# Every step above stops the script on a failure, so reaching here means all passed.
# The three fuzzers, the clang++ build, the build without tests, lintian,
# the packaged run and the pip install.
ran=$(grep -oE 'tests failed out of [0-9]+' "$summary" | awk '{ n += $NF } END { print n + 8 }')
echo "check: $ran passed, 0 failed"
