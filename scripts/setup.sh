#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing) and
# builds it in build/. Sourced by run.sh and check.sh; needs root or sudo
# when something is missing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

packages=(
  g++ cmake make pkg-config
  libfmt-dev                                    # gridsample's shortest number output
  libzstd-dev liblzma-dev zlib1g-dev            # compressed grid files: zstd, xz, and gzip
                                                # where ISA-L is not packaged
  libgtest-dev                                  # unit and end-to-end tests
  freeglut3-dev libglu1-mesa-dev libgl1-mesa-dev libgl1-mesa-dri   # the viewer, Mesa's software GL
  xvfb xdotool imagemagick x11-apps             # a window without a display, keys, screenshots
  libx11-dev libxtst-dev                        # the viewer's end-to-end test
  clang libclang-rt-14-dev                      # libFuzzer and the sanitizers' runtime
  clang-format cmake-format                     # source and CMake layout
  groff-base lintian dpkg-dev file              # man pages, the Debian package and its checks
  python3-dev pybind11-dev python3-numpy        # the Python module
  python3-pytest python3-dask python3-distributed python3-pandas   # its tests, on a Dask cluster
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
# gzip data is read with ISA-L, several times zlib's speed, where Debian
# packages it for this architecture; CMake falls back to zlib otherwise.
install_missing libisal-dev 2>/dev/null || echo "ISA-L is not packaged here: gzip data is read with zlib"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$jobs"
