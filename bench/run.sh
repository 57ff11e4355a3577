#!/usr/bin/env bash
# The benchmarks: sets up and builds as scripts/run.sh does, adds numpy,
# pandas and scipy for comparison, then runs
#   load    bench/load_bench on generated grids of 500^2 to 4000^2 nodes;
#           options go to it, e.g. --sizes 500,1000 --runs 3 --only ceiling
#   sample  bench/sample_bench.py: gridsample on 20 million points on one
#           core and all cores, against SciPy and GMT; options go to it,
#           e.g. --points 1000000 --grids 1000 --runs 5
#   python  bench/python_bench.py: the Python module against numpy, pandas
#           and SciPy, and on a Dask LocalCluster; e.g. --sizes 1000 --runs 5
#   huge    bench/hugepage_bench.py: when the nodes are advised to be huge
#           pages, the loader's rule against both fixed choices; e.g. --runs 15
#   large   bench/large_raster.py: a sparse 50000 x 45000 Int16 GeoTIFF
#           loaded whole and sampled, where 10 GB of memory is free
#   against bench/against.py REVISION: this tree's gridsample against that
#           revision's, back to back, load and sample rows with their peak
#           memory; e.g. against main --sizes 2000 --points 1000000
# (load and sample when none is named). Generated files are kept in
# build/bench-data.
set -euo pipefail
with_checks=1
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
install_missing python3-numpy python3-pandas python3-scipy gmt gzip isal tabix zstd xz-utils
which=${1:-both}
[ "$which" = load ] || [ "$which" = sample ] || [ "$which" = python ] || [ "$which" = huge ] ||
  [ "$which" = against ] || [ "$which" = large ] && shift || which=both
if [ "$which" = large ]; then
  /usr/bin/python3 "$root/bench/large_raster.py" "$root/build/gridsample/gridsample" \
    "$root/build/bench-data" "$@"
  exit 0
fi
if [ "$which" = against ]; then
  [ $# -ge 1 ] || { echo "usage: bench/run.sh against REVISION [options]" >&2; exit 2; }
  revision=$1
  shift
  /usr/bin/python3 "$root/bench/against.py" "$revision" "$root/build/bench-data" "$@"
  exit 0
fi
if [ "$which" = huge ]; then
  /usr/bin/python3 "$root/bench/hugepage_bench.py" "$root/build/gridsample/gridsample" \
    "$root/build/bench-data" "$@"
  exit 0
fi
if [ "$which" = python ]; then
  PYTHONPATH="$root/build/python" /usr/bin/python3 "$root/bench/python_bench.py" \
    "$root/build/bench-data" "$@"
  exit 0
fi
if [ "$which" != sample ]; then
  PATH=/usr/bin:$PATH "$root/build/bench/load_bench" "$root/build/bench-data" "$@"
fi
if [ "$which" != load ]; then
  PATH=/usr/bin:$PATH python3 "$root/bench/sample_bench.py" "$root/build/gridsample/gridsample" \
    "$root/build/bench-data" "$@"
fi
