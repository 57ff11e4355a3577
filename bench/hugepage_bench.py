"""When the nodes are advised to be huge pages: the loader's own choice
against both fixed choices (GRIDTOOLS_HUGE_PAGES=before and =after, which
the loader reads for this benchmark), in three states of the machine: loads back to back, right after another program touched and freed
1.5 GB, and right after numpy.loadtxt read the same grid. Each figure is the
median of interleaved runs in fresh processes, each run after its own
preparation; the ratios are of the rule's time to each fixed choice's, pair
by pair, median [quartiles]."""
import argparse
import os
import statistics
import subprocess
import sys
import time

TOUCH = "b = b'\\x01' * (1536 << 20)"
LOADTXT = "import sys, numpy; numpy.loadtxt(sys.argv[1], skiprows=1)"


def write_grid(directory, n):
    path = os.path.join(directory, "huge-grid-%d.txt" % n)
    if not os.path.exists(path):
        import numpy

        with open(path + ".part", "w") as f:
            f.write("%d %d\n" % (n, n))
            c = numpy.arange(n, dtype=numpy.float64)
            for r in range(n):
                numpy.savetxt(f, numpy.column_stack([c, numpy.full(n, r), c + 10.0 * r]), fmt="%.6f")
        os.replace(path + ".part", path)
    return path


def load_seconds(gridsample, grid, choice):
    env = dict(os.environ)
    env.pop("GRIDTOOLS_HUGE_PAGES", None)
    if choice != "rule":
        env["GRIDTOOLS_HUGE_PAGES"] = choice
    start = time.monotonic()
    subprocess.run([gridsample, grid, "1", "1"], stdout=subprocess.DEVNULL, env=env, check=True)
    return time.monotonic() - start


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return "%.2f [%.2f-%.2f]" % (statistics.median(values), q[0], q[2])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("gridsample")
    parser.add_argument("directory")
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    os.makedirs(args.directory, exist_ok=True)
    python = "/usr/bin/python3"
    scenarios = [
        ("back to back", 2000, None),
        ("back to back", 4000, None),
        ("after 1.5 GB touched and freed", 2000, [python, "-c", TOUCH]),
        ("after 1.5 GB touched and freed", 4000, [python, "-c", TOUCH]),
        ("after numpy.loadtxt of the grid", 2000, [python, "-c", LOADTXT]),
    ]
    choices = ["rule", "before", "after"]
    print("huge pages: medians of %d interleaved runs" % args.runs)
    for what, n, prepare in scenarios:
        grid = write_grid(args.directory, n)
        times = {c: [] for c in choices}
        for run in range(args.runs):
            for c in choices:
                if prepare is not None:
                    subprocess.run(prepare + ([grid] if prepare[-1] == LOADTXT else []), check=True)
                times[c].append(load_seconds(args.gridsample, grid, c))
        med = {c: statistics.median(v) for c, v in times.items()}
        better = min(med["before"], med["after"])
        print("%-32s %4d^2: rule %.3f s, before %.3f s, after %.3f s; rule / better %.2f; "
              "rule / before %s, rule / after %s"
              % (what, n, med["rule"], med["before"], med["after"], med["rule"] / better,
                 quartiles([a / b for a, b in zip(times["rule"], times["before"])]),
                 quartiles([a / b for a, b in zip(times["rule"], times["after"])])))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
