#!/usr/bin/env bash
# The load benchmark: sets up and builds as scripts/run.sh does, adds numpy
# and pandas for comparison, and runs bench/load_bench on generated grids of
# 500^2 to 4000^2 nodes (kept in build/bench-data for later runs).
# Options go to load_bench, e.g. --sizes 500,1000 --runs 3.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
install_missing python3-numpy python3-pandas
PATH=/usr/bin:$PATH "$root/build/bench/load_bench" "$root/build/bench-data" "$@"
