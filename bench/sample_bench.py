"""Sampling benchmark: gridsample against SciPy's RegularGridInterpolator.

    sample_bench.py GRIDSAMPLE DIR [--points N] [--runs N]

Writes a 1000 x 1000 single-surface grid and N points (default 10 million)
to DIR once, scattered at random over the grid and along a track (a curve
that crosses it back and forth, as profiles and flight lines do), then
times for each, in interleaved runs on one core:
gridsample reading the points from a file on standard input and printing
x y z for each; gridsample with no points (its load alone); and, where
python3-scipy is installed, RegularGridInterpolator on the same grid and
points (its lookup alone, and with reading and writing the points as
numpy does). Prints medians and points a second after the load.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def write_inputs(directory, points):
    import numpy

    grid = os.path.join(directory, "sample-grid.txt")
    n = 1000
    if not os.path.exists(grid):
        c, r = numpy.meshgrid(numpy.arange(n), numpy.arange(n))
        x, y = 10.0 * c / n, 10.0 * r / n
        z = 128 + 100 * numpy.sin(x) * numpy.cos(y)
        with open(grid, "w") as f:
            f.write("%d %d\n" % (n, n))
            numpy.savetxt(f, numpy.column_stack([x.ravel(), y.ravel(), z.ravel()]), fmt="%.6f")
    files = {}
    for kind in ("scattered", "track"):
        path = os.path.join(directory, "sample-%s-%d.txt" % (kind, points))
        files[kind] = path
        if os.path.exists(path):
            continue
        rng = numpy.random.default_rng(1)
        with open(path, "w") as f:
            for start in range(0, points, 1000000):
                count = min(1000000, points - start)
                if kind == "scattered":
                    xy = rng.uniform(0, 9.99, size=(count, 2))
                else:
                    t = (start + numpy.arange(count)) / points
                    xy = numpy.column_stack([5 + 4.99 * numpy.sin(2 * numpy.pi * 7 * t),
                                             5 + 4.99 * numpy.sin(2 * numpy.pi * 11 * t)])
                numpy.savetxt(f, xy, fmt="%.6f")
    return grid, files


def one_core():
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})


def timed(command, stdin_path):
    with open(stdin_path) as stdin:
        start = time.monotonic()
        subprocess.run(command, stdin=stdin, stdout=subprocess.DEVNULL, check=True,
                       preexec_fn=one_core)
        return time.monotonic() - start


SCIPY = r"""
import sys, time, numpy
from scipy.interpolate import RegularGridInterpolator
grid, pts, mode = sys.argv[1], sys.argv[2], sys.argv[3]
g = numpy.loadtxt(grid, skiprows=1)
n = 1000
x, y, z = g[:n, 0], g[::n, 1], g[:, 2].reshape(n, n)
rgi = RegularGridInterpolator((y, x), z, bounds_error=False, fill_value=numpy.nan)
if mode == "lookup":
    p = numpy.loadtxt(pts)
    start = time.monotonic()
    rgi(p[:, ::-1])
    print(time.monotonic() - start)
else:
    start = time.monotonic()
    p = numpy.loadtxt(pts)
    numpy.savetxt(sys.stdout.buffer, numpy.column_stack([p, rgi(p[:, ::-1])]), fmt="%.17g")
    sys.stdout.flush()
    print(time.monotonic() - start, file=sys.stderr)
"""


def scipy_seconds(grid, pts, mode):
    r = subprocess.run([sys.executable, "-c", SCIPY, grid, pts, mode], capture_output=True,
                       text=True, check=True, preexec_fn=one_core)
    return float((r.stdout if mode == "lookup" else r.stderr).strip().splitlines()[-1])


def positive(text):
    n = int(text)
    if n < 1:
        raise argparse.ArgumentTypeError("must be at least 1: %s" % text)
    return n


def main():
    parser = argparse.ArgumentParser(
        description="gridsample against SciPy's RegularGridInterpolator, on one core")
    parser.add_argument("gridsample", help="the gridsample program to time")
    parser.add_argument("directory", help="where the grid and the points are written and kept")
    parser.add_argument("--points", type=positive, default=10000000, help="points a run")
    parser.add_argument("--runs", type=positive, default=3, help="interleaved runs a figure")
    args = parser.parse_args()
    gridsample, directory, points, runs = args.gridsample, args.directory, args.points, args.runs
    os.makedirs(directory, exist_ok=True)
    grid, files = write_inputs(directory, points)
    try:
        import scipy  # noqa: F401
        have_scipy = True
    except ImportError:
        have_scipy = False
    print("sampling benchmark: %d points on a 1000 x 1000 grid, one core, median of %d "
          "interleaved runs" % (points, runs))
    if not have_scipy:
        print("(python3-scipy not installed: its rows are left out)")
    for kind, pts in files.items():
        rows = {"gridsample": [], "gridsample, load only": [], "scipy lookup": [],
                "scipy end to end": []}
        for _ in range(runs):
            rows["gridsample"].append(timed([gridsample, grid], pts))
            rows["gridsample, load only"].append(timed([gridsample, grid], os.devnull))
            if have_scipy:
                rows["scipy lookup"].append(scipy_seconds(grid, pts, "lookup"))
                rows["scipy end to end"].append(scipy_seconds(grid, pts, "whole"))
        print("\n%s points" % kind)
        med = {k: statistics.median(v) for k, v in rows.items() if v}
        for name, seconds in med.items():
            print("  %-24s %8.3f s" % (name, seconds))
        after_load = med["gridsample"] - med["gridsample, load only"]
        print("  gridsample after the load: %.3f s, %.2f million points a second (parse, lookup, "
              "print)" % (after_load, points / after_load / 1e6))
        if have_scipy:
            print("  scipy end to end (numpy.loadtxt, the lookup, numpy.savetxt): %.2f million "
                  "points a second; its lookup alone: %.2f million"
                  % (points / med["scipy end to end"] / 1e6, points / med["scipy lookup"] / 1e6))


main()
