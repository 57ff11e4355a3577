"""Sampling benchmark: gridsample on one core and on all, against SciPy's
RegularGridInterpolator and GMT's grdtrack.

    sample_bench.py GRIDSAMPLE DIR [--points N] [--grids 1000,4000] [--runs N]

Writes single-surface grids of n x n nodes over [0, 10) x [0, 10) and N
points (default 20 million) to DIR once, scattered at random over the grid
and along a track (a curve that crosses it back and forth, as profiles and
flight lines do). Then, in interleaved runs, times gridsample reading the
points from a file on standard input and writing to /dev/null, on one core
and on all the cores this process may use, and its load alone, to give points
a second after the load; gridsample through a pipe in and a pipe out
(cat pts | gridsample grid | cat > /dev/null) against the limit those pipes
set, cat carrying the same input bytes and the same output bytes through two
such pipes at once; and, where they are installed, SciPy (numpy.loadtxt, the
lookup, numpy.savetxt, on one core) and GMT (xyz2grd once, then grdtrack -nl)
on the same points, once each, as they take tens of times as long. Prints
medians.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time


def write_grid(directory, n):
    import numpy

    grid = os.path.join(directory, "sample-grid-%d.txt" % n)
    if not os.path.exists(grid):
        c, r = numpy.meshgrid(numpy.arange(n), numpy.arange(n))
        x, y = 10.0 * c / n, 10.0 * r / n
        z = 128 + 100 * numpy.sin(x) * numpy.cos(y)
        with open(grid + ".part", "w") as f:
            f.write("%d %d\n" % (n, n))
            numpy.savetxt(f, numpy.column_stack([x.ravel(), y.ravel(), z.ravel()]), fmt="%.6f")
        os.replace(grid + ".part", grid)  # a run cut short leaves no partial file
    return grid


def write_points(directory, points):
    import numpy

    files = {}
    for kind in ("scattered", "track"):
        path = os.path.join(directory, "sample-%s-%d.txt" % (kind, points))
        files[kind] = path
        if os.path.exists(path):
            continue
        rng = numpy.random.default_rng(1)
        with open(path + ".part", "w") as f:
            for start in range(0, points, 1000000):
                count = min(1000000, points - start)
                if kind == "scattered":
                    xy = rng.uniform(0, 9.99, size=(count, 2))
                else:
                    t = (start + numpy.arange(count)) / points
                    xy = numpy.column_stack([5 + 4.99 * numpy.sin(2 * numpy.pi * 7 * t),
                                             5 + 4.99 * numpy.sin(2 * numpy.pi * 11 * t)])
                numpy.savetxt(f, xy, fmt="%.6f")
        os.replace(path + ".part", path)
    return files


def one_core():
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})


def timed(command, stdin_path, cores_one=False, shell=False):
    with open(stdin_path) as stdin:
        start = time.monotonic()
        subprocess.run(command, stdin=stdin, stdout=subprocess.DEVNULL, check=True, shell=shell,
                       preexec_fn=one_core if cores_one else None)
        return time.monotonic() - start


SCIPY = r"""
import sys, time, numpy
from scipy.interpolate import RegularGridInterpolator
grid, pts, mode = sys.argv[1], sys.argv[2], sys.argv[3]
g = numpy.loadtxt(grid, skiprows=1)
n = int(round(len(g) ** 0.5))
x, y, z = g[:n, 0], g[::n, 1], g[:, 2].reshape(n, n)
rgi = RegularGridInterpolator((y, x), z, bounds_error=False, fill_value=numpy.nan)
if mode == "cubic":
    # SciPy's cubic spline on the same points, end to end, as a user who
    # wants bicubic heights from SciPy would take it.
    from scipy.ndimage import map_coordinates
    start = time.monotonic()
    p = numpy.loadtxt(pts)
    rows, columns = (p[:, 1] - y[0]) / (y[1] - y[0]), (p[:, 0] - x[0]) / (x[1] - x[0])
    zs = map_coordinates(z, [rows, columns], order=3, mode="nearest")
    numpy.savetxt(sys.stdout.buffer, numpy.column_stack([p, zs]), fmt="%.17g")
    sys.stdout.flush()
    print(time.monotonic() - start, file=sys.stderr)
elif mode == "lookup":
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


def gmt_grid(grid, n):
    """The grid as GMT's netCDF grid, made once with xyz2grd."""
    nc = grid[:-4] + ".nc"
    if not os.path.exists(nc):
        step = 10.0 / n
        with open(grid) as text:
            part = nc[:-3] + ".part.nc"  # GMT knows a grid's format by its name
            subprocess.run(["gmt", "xyz2grd", "-G" + part, "-R0/%.10g/0/%.10g"
                            % (10 - step, 10 - step), "-I%.10g" % step, "-hi1"], stdin=text,
                           check=True)
        os.replace(part, nc)
    return nc


def positive(text):
    n = int(text)
    if n < 1:
        raise argparse.ArgumentTypeError("must be at least 1: %s" % text)
    return n


def sizes(text):
    try:
        values = [int(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("whole numbers split by commas: %s" % text)
    if not values or min(values) < 2:
        raise argparse.ArgumentTypeError("sizes of at least 2: %s" % text)
    return values


def main():
    parser = argparse.ArgumentParser(
        description="gridsample on one core and all cores, against SciPy and GMT")
    parser.add_argument("gridsample", help="the gridsample program to time")
    parser.add_argument("directory", help="where the grids and the points are written and kept")
    parser.add_argument("--points", type=positive, default=20000000, help="points a run")
    parser.add_argument("--grids", type=sizes, default=[1000, 4000], help="grid sizes, n x n")
    parser.add_argument("--runs", type=positive, default=3, help="interleaved runs a figure")
    args = parser.parse_args()
    gridsample, directory, points, runs = args.gridsample, args.directory, args.points, args.runs
    os.makedirs(directory, exist_ok=True)
    files = write_points(directory, points)
    try:
        import scipy  # noqa: F401
        have_scipy = True
    except ImportError:
        have_scipy = False
    have_gmt = shutil.which("gmt") is not None
    cores = len(os.sched_getaffinity(0))
    print("sampling benchmark: %d points, median of %d interleaved runs, %d cores"
          % (points, runs, cores))
    if not have_scipy:
        print("(python3-scipy not installed: its rows are left out)")
    if not have_gmt:
        print("(gmt not installed: its rows are left out)")
    for n in args.grids:
        grid = write_grid(directory, n)
        nc = gmt_grid(grid, n) if have_gmt else None
        for kind, pts in files.items():
            # The output gridsample writes, for the limit to carry.
            out = pts[:-4] + "-out-%d.txt" % n
            if not os.path.exists(out):
                with open(pts) as stdin, open(out + ".part", "w") as stdout:
                    subprocess.run([gridsample, grid], stdin=stdin, stdout=stdout, check=True)
                os.replace(out + ".part", out)
            # The same points with an id after them, as most point files have.
            three = pts[:-4] + "-three.txt"
            if not os.path.exists(three):
                with open(pts) as src, open(three + ".part", "w") as dst:
                    for k, line in enumerate(src):
                        dst.write("%s %d\n" % (line.rstrip("\n"), k))
                os.replace(three + ".part", three)
            rows = {}

            def add(name, seconds):
                rows.setdefault(name, []).append(seconds)

            pipes = "cat '%s' | '%s' '%s' | cat > /dev/null" % (pts, gridsample, grid)
            limit = ("cat '%s' | cat > /dev/null & cat '%s' | cat > /dev/null; wait"
                     % (pts, out))
            for run in range(runs):
                add("gridsample, one core", timed([gridsample, grid], pts, cores_one=True))
                add("load only, one core", timed([gridsample, grid], os.devnull, cores_one=True))
                add("gridsample, all cores", timed([gridsample, grid], pts))
                add("nearest, all cores", timed([gridsample, "--method", "nearest", grid], pts))
                add("bicubic, all cores", timed([gridsample, "--method", "bicubic", grid], pts))
                add("three columns, one core", timed([gridsample, grid], three, cores_one=True))
                add("three columns, all cores", timed([gridsample, grid], three))
                add("load only, all cores", timed([gridsample, grid], os.devnull))
                add("pipe in and out", timed(pipes, os.devnull, shell=True))
                add("cat limit, two pipes", timed(limit, os.devnull, shell=True))
                # The peers take tens of times as long: one run of each.
                if have_scipy and run == 0:
                    add("scipy end to end", scipy_seconds(grid, pts, "whole"))
                    add("scipy lookup alone", scipy_seconds(grid, pts, "lookup"))
                    add("scipy cubic end to end", scipy_seconds(grid, pts, "cubic"))
                if have_gmt and run == 0:
                    add("gmt grdtrack -nl", timed(["gmt", "grdtrack", "-G" + nc, "-nl"], pts,
                                                  cores_one=True))
                    add("gmt grdtrack -nc", timed(["gmt", "grdtrack", "-G" + nc, "-nc"], pts))
            print("\n%d x %d grid, %s points" % (n, n, kind))
            med = {k: statistics.median(v) for k, v in rows.items()}
            for name, seconds in med.items():
                print("  %-24s %8.3f s" % (name, seconds))
            one = med["gridsample, one core"] - med["load only, one core"]
            every = med["gridsample, all cores"] - med["load only, all cores"]
            print("  after the load: one core %.2f, all cores %.2f million points a second: "
                  "%.2fx" % (points / one / 1e6, points / every / 1e6, one / every))
            print("  three columns against two: %.2fx the time on one core, %.2fx on all"
                  % (med["three columns, one core"] / med["gridsample, one core"],
                     med["three columns, all cores"] / med["gridsample, all cores"]))
            print("  through pipes: %.2fx the speed of the cat limit"
                  % (med["cat limit, two pipes"] / med["pipe in and out"]))
            print("  nearest %.2fx and bicubic %.2fx the time of bilinear, all cores"
                  % (med["nearest, all cores"] / med["gridsample, all cores"],
                     med["bicubic, all cores"] / med["gridsample, all cores"]))
            if have_scipy:
                print("  bicubic: %.1fx as fast as scipy's map_coordinates(order=3), end to end"
                      % (med["scipy cubic end to end"] / med["bicubic, all cores"]))
            if have_gmt:
                print("  bicubic: %.1fx as fast as gmt grdtrack -nc"
                      % (med["gmt grdtrack -nc"] / med["bicubic, all cores"]))
            if have_scipy:
                print("  scipy end to end: %.2f million points a second; its lookup alone: %.2f "
                      "million" % (points / med["scipy end to end"] / 1e6,
                                   points / med["scipy lookup alone"] / 1e6))
            if have_gmt:
                print("  gmt grdtrack: %.2f million points a second"
                      % (points / med["gmt grdtrack -nl"] / 1e6))

    hard_inputs(gridsample, directory, write_grid(directory, args.grids[0]), runs)


def hard_inputs(gridsample, directory, grid, runs):
    """Input that answering in blocks must not make slower on all cores than
    on one: the densest points there are, and a long line among a few
    points, both through a pipe."""
    inputs = {
        "1.5 M one-digit points": "1 2\n" * 1500000,
        "points around a line of 200 KB": "0.5 0.5\n" * 10000 + "0.5 0.5 " + "7" * 200000 + "\n"
        + "0.5 0.5\n" * 10000,
    }
    print("\nhard input, through a pipe, median of %d interleaved runs" % runs)
    for what, text in inputs.items():
        path = os.path.join(directory, "hard-%d.txt" % len(text))
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(text)
        command = "cat '%s' | '%s' '%s' > /dev/null" % (path, gridsample, grid)
        one, every = [], []
        for run in range(runs):
            one.append(timed(command, os.devnull, cores_one=True, shell=True))
            every.append(timed(command, os.devnull, shell=True))
        one, every = statistics.median(one), statistics.median(every)
        print("  %-36s one core %.3f s, all cores %.3f s: %.2fx" % (what, one, every, every / one))


if __name__ == "__main__":
    main()
