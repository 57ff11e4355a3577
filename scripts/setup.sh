#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing) and
# builds it in build/. Sourced by run.sh (what running takes) and check.sh
# (the tests' and checks' packages too); needs root or sudo when something
# is missing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

# What building and running the programs takes.
packages=(
  g++ cmake make pkg-config
  libfmt-dev                                    # gridsample's shortest number output
  libzstd-dev liblzma-dev zlib1g-dev            # compressed grid files: zstd, xz, and gzip
                                                # where ISA-L is not packaged
  libgdal-dev                                   # rasters (GeoTIFF and others) for gridsample
  freeglut3-dev libglu1-mesa-dev libgl1-mesa-dev libgl1-mesa-dri   # the viewer, Mesa's software GL
  xvfb xdotool x11-apps                         # its window without a display: keys, a capture
  python3-dev pybind11-dev python3-numpy        # the Python module
)
# What the tests, the checks and the benchmarks take besides: check.sh and
# bench/run.sh set with_checks before sourcing this.
check_packages=(
  libgtest-dev                                  # unit and end-to-end tests
  imagemagick                                   # the viewer's screenshots, compared
  libx11-dev libxtst-dev                        # the viewer's end-to-end test
  clang libclang-rt-14-dev                      # libFuzzer and the sanitizers' runtime
  llvm                                          # llvm-link, for scripts/walk.py
  clang-format cmake-format                     # source and CMake layout
  groff-base lintian dpkg-dev file              # man pages, the Debian package and its checks
  gdal-bin                                      # rasters written by GDAL's own tools
  python3-pytest python3-dask python3-distributed python3-pandas   # the module's tests, on Dask
  python3-venv python3-setuptools python3-build # the module installed by pip in a fresh venv, its wheel
)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

install_missing "${packages[@]}"
[ -z "${with_checks:-}" ] || install_missing "${check_packages[@]}"
# gzip data is read with ISA-L, several times zlib's speed, where Debian
# packages it for this architecture; CMake falls back to zlib otherwise.
install_missing libisal-dev 2>/dev/null || echo "ISA-L is not packaged here: gzip data is read with zlib"

# The tests are built where GoogleTest is there to build them with.
testing=OFF
dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed" && testing=ON
cmake --preset release -S "$root" -DBUILD_TESTING=$testing >/dev/null
cmake --build "$root/build" -j "$jobs"
