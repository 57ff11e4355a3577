"""Python benchmark: gridtools against numpy, pandas and SciPy, and
gridtools.dask on a LocalCluster against one process.

    python_bench.py DIR [--sizes 1000,2000] [--runs N] [--points N] [--cluster-points N]

Each figure is the median of N runs (default 15), the runs of the two sides
of a comparison interleaved, each in a fresh process, with the quartiles;
a ratio is the median of the ratios of the pairs.

- load: gridtools.load against numpy.loadtxt(skiprows=1) and
  pandas.read_csv(sep=r"\\s+", header=None, skiprows=1) on grids of n x n
  nodes written with six decimals, and the peak memory of a load beyond the
  grid's own nodes and the interpreter's;
- sample: Grid.sample against SciPy's RegularGridInterpolator (linear) on
  scattered points, and its bicubic against ndimage.map_coordinates(order=3)
  on its spline's coefficients, all after construction;
- dask: gridtools.dask.sample on a LocalCluster of four worker processes
  against Grid.sample in one process on all cores, the points generated on
  the workers in chunks of a tenth of them, and each worker's peak memory.
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sample_bench import write_grid  # noqa: E402  the same grids as the sampling benchmark


# Run in a fresh interpreter: prints seconds of the timed part, then the peak
# resident memory in MiB.
# The peak is counted from the start of the timed part, beyond the memory held
# then (Linux's clear_refs).
PRELUDE = """
import sys, time
import numpy

def status(field):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) / 1024 for l in f if l.startswith(field + ":"))

def start():
    global held
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    held = status("VmRSS")
    return time.perf_counter()

t = start()
"""
EPILOGUE = """
seconds = time.perf_counter() - t
print(seconds, status("VmHWM") - held)
"""

LOADS = {
    "gridtools.load": "import gridtools; t = start(); g = gridtools.load(sys.argv[1])",
    "numpy.loadtxt": "g = numpy.loadtxt(sys.argv[1], skiprows=1)",
    "pandas.read_csv": "import pandas; t = start(); "
    "g = pandas.read_csv(sys.argv[1], sep=r'\\s+', header=None, skiprows=1).to_numpy()",
}

SAMPLES = {
    "Grid.sample": """
import gridtools
g = gridtools.load(sys.argv[1])
rng = numpy.random.default_rng(3)
px, py = rng.uniform(0, 9.99, int(sys.argv[2])), rng.uniform(0, 9.99, int(sys.argv[2]))
t = start()
z = g.sample(px, py)
""",
    "SciPy RegularGridInterpolator": """
import gridtools
from scipy.interpolate import RegularGridInterpolator
g = gridtools.load(sys.argv[1])
f = RegularGridInterpolator((g.y[:, 0], g.x[0]), g.z, method="linear", bounds_error=False)
rng = numpy.random.default_rng(3)
px, py = rng.uniform(0, 9.99, int(sys.argv[2])), rng.uniform(0, 9.99, int(sys.argv[2]))
t = start()
z = f(numpy.column_stack([py, px]))
""",
    "Grid.sample bicubic": """
import gridtools
g = gridtools.load(sys.argv[1])
rng = numpy.random.default_rng(3)
px, py = rng.uniform(0, 9.99, int(sys.argv[2])), rng.uniform(0, 9.99, int(sys.argv[2]))
t = start()
z = g.sample(px, py, method="bicubic")
""",
    # Constructed as its spline's coefficients, once; sampled without
    # filtering again, at the points in the grid's index units.
    "SciPy map_coordinates(order=3)": """
import gridtools
from scipy.ndimage import map_coordinates, spline_filter
g = gridtools.load(sys.argv[1])
coefficients = spline_filter(g.z, order=3, mode="nearest")
rng = numpy.random.default_rng(3)
px, py = rng.uniform(0, 9.99, int(sys.argv[2])), rng.uniform(0, 9.99, int(sys.argv[2]))
n = g.nx
t = start()
z = map_coordinates(coefficients, [py * n / 10, px * n / 10], order=3, mode="nearest", prefilter=False)
""",
}


def run(code, *args):
    out = subprocess.run(
        [sys.executable, "-c", PRELUDE + code + EPILOGUE, *map(str, args)],
        capture_output=True,
        text=True,
        check=True,
    )
    seconds, peak = out.stdout.split()
    return float(seconds), float(peak)


def quartiles(v):
    q = statistics.quantiles(v, n=4) if len(v) > 1 else [v[0]] * 3
    return "%.3f [%.3f-%.3f]" % (statistics.median(v), q[0], q[2])


def compare(name_a, code_a, name_b, code_b, runs, *args):
    """Interleaved runs of a and b: their times, and b's time over a's, pair by pair."""
    ta, tb, peaks = [], [], []
    for _ in range(runs):
        a, peak = run(code_a, *args)
        b, _ = run(code_b, *args)
        ta.append(a)
        tb.append(b)
        peaks.append(peak)
    ratios = [b / a for a, b in zip(ta, tb)]
    print(
        "  %-30s %s s;  %-30s %s s;  %s / %s: %s"
        % (name_a, quartiles(ta), name_b, quartiles(tb), name_b, name_a, quartiles(ratios))
    )
    return peaks


def nodes_mib(grid):
    with open(grid) as f:
        nx, ny = map(int, f.readline().split())
    return nx * ny * 24 / 2**20


def dask_bench(grid, points, runs):
    code = """
import os, resource, sys, time
import numpy, dask.array as da, distributed
import gridtools, gridtools.dask

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024


def reset_peak():
    # The resident memory now, from which the peak is counted anew.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status("VmRSS")


def peak():
    return status("VmHWM")

if __name__ == "__main__":
    points, runs, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    chunk = points // 10
    grid = gridtools.load(path)
    # One task at a time on each worker, which samples its chunk on all cores.
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
      with distributed.Client(cluster) as client:
        x = da.random.RandomState(1).uniform(0, 9.99, size=points, chunks=chunk)
        y = da.random.RandomState(2).uniform(0, 9.99, size=points, chunks=chunk)
        lx, ly = x.compute(), y.compute()
        x, y = client.persist([x, y])
        distributed.wait([x, y])
        # The grid as a path, which each worker loads once and keeps, and as
        # a Grid, which each computation sends to every worker.
        for given in (path, grid):
            gridtools.dask.sample(given, x, y).sum().compute()
            one, many, ratios = [], [], []
            for _ in range(runs):
                t = time.perf_counter(); s1 = float(numpy.sum(grid.sample(lx, ly)))
                a = time.perf_counter() - t
                t = time.perf_counter(); s2 = float(gridtools.dask.sample(given, x, y).sum().compute())
                b = time.perf_counter() - t
                one.append(a); many.append(b); ratios.append(a / b)
            print(" ".join(map(repr, one)))
            print(" ".join(map(repr, many)))
            print(" ".join(map(repr, ratios)))
        del x, y
        # Memory: the points generated on the workers as they are sampled.
        client.restart()
        print(" ".join(map(repr, client.run(reset_peak).values())))
        x = da.random.RandomState(1).uniform(0, 9.99, size=points, chunks=chunk)
        y = da.random.RandomState(2).uniform(0, 9.99, size=points, chunks=chunk)
        gridtools.dask.sample(path, x, y).sum().compute()
        print(" ".join(map(repr, client.run(peak).values())))
"""
    script = os.path.join(os.path.dirname(grid), "dask_bench_run.py")
    with open(script, "w") as f:
        f.write(code)
    out = subprocess.run(
        [sys.executable, script, str(points), str(runs), grid], capture_output=True, text=True
    )
    if out.returncode != 0:
        print(out.stderr[-2000:])
        return
    lines = [[float(v) for v in line.split()] for line in out.stdout.splitlines()[-8:]]
    for given, (one, many, ratios) in (("a path", lines[0:3]), ("a Grid", lines[3:6])):
        print(
            "  %d points in 10 chunks, the grid given as %s: one process %s s, 4 workers %s s; "
            "the cluster's speed / one process's: %s"
            % (points, given, quartiles(one), quartiles(many), quartiles(ratios))
        )
    idle, peaks = lines[6:8]
    print(
        "  peak memory of each worker, points made as they are sampled: %s MiB, of which a "
        "worker's %s before; a chunk of x, y and z is %.0f MiB, the grid %.0f MiB"
        % (", ".join("%.0f" % p for p in peaks), ", ".join("%.0f" % p for p in idle),
           3 * 8 * points / 10 / 2**20, nodes_mib(grid))
    )


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("dir")
    p.add_argument("--sizes", default="1000,2000")
    p.add_argument("--runs", type=int, default=15)
    p.add_argument("--points", type=int, default=10_000_000)
    p.add_argument("--cluster-points", type=int, default=100_000_000)
    p.add_argument("--parts", default="load,sample,dask", help="which of load, sample, dask to run")
    a = p.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    sizes = [int(s) for s in a.sizes.split(",")]
    grids = {}
    for n in sizes:
        grids[n] = write_grid(a.dir, n)
    print("python benchmark: medians [quartiles] of %d interleaved runs, each a fresh process" % a.runs)
    parts = a.parts.split(",")
    for n in sizes if "load" in parts else []:
        mb = os.path.getsize(grids[n]) / 1e6
        print("\nload, %d x %d grid, %.0f MB of text" % (n, n, mb))
        peaks = compare("gridtools.load", LOADS["gridtools.load"], "numpy.loadtxt", LOADS["numpy.loadtxt"], a.runs, grids[n])
        compare("gridtools.load", LOADS["gridtools.load"], "pandas.read_csv", LOADS["pandas.read_csv"], a.runs, grids[n])
        nodes = n * n * 24 / 2**20
        print("  peak memory of gridtools.load: %.0f MiB, of which the nodes %.0f"
              % (statistics.median(peaks), nodes))
    n = sizes[-1]
    if "sample" in parts:
        print("\nsample, %d scattered points on the %d x %d grid, after construction" % (a.points, n, n))
        compare("Grid.sample", SAMPLES["Grid.sample"], "SciPy RegularGridInterpolator",
                SAMPLES["SciPy RegularGridInterpolator"], a.runs, grids[n], a.points)
        compare("Grid.sample bicubic", SAMPLES["Grid.sample bicubic"],
                "SciPy map_coordinates(order=3)", SAMPLES["SciPy map_coordinates(order=3)"],
                a.runs, grids[n], a.points)
    if "dask" in parts:
        print("\ndask, the %d x %d grid" % (n, n))
        dask_bench(grids[n], a.cluster_points, a.runs)


if __name__ == "__main__":
    main()
