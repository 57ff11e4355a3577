"""This tree's gridsample against another revision's, back to back.

    against.py REVISION DIR [--sizes 2000,4000] [--runs 15] [--points N]

Builds REVISION's gridsample (a git worktree under DIR, kept for the next
call) and this tree's, writes six-decimal grids of n x n nodes to DIR once
(plain, gzip'd, and without their header line as GDAL's XYZ), then times
each row in pairs, this tree's run and REVISION's in turn, 15 pairs at
least: the loads (one point) of each grid on all the cores this process
may use, on two and on one, from a regular file, compressed and as XYZ;
and, with --points, the same grids sampled at N scattered points. Prints
for each row the median of the pairs' time ratios with their least and
greatest, both medians in seconds, and both peak resident memories: what a
change to a load or a sample path is measured by.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)


def build(source, build_dir):
    """gridsample built from source into build_dir, in release."""
    if os.path.exists(os.path.join(source, "CMakePresets.json")):
        configure = ["cmake", "--preset", "release", "-S", source, "-B", build_dir]
    else:
        configure = ["cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"]
    subprocess.run(configure + ["-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count()), "--target", "gridsample"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "gridsample", "gridsample")


def revision_build(revision, directory):
    commit = subprocess.run(["git", "-C", root, "rev-parse", "--verify", revision + "^{commit}"],
                            check=True, capture_output=True, text=True).stdout.strip()
    tree = os.path.join(directory, "against-" + commit[:12])
    if not os.path.exists(tree):
        subprocess.run(["git", "-C", root, "worktree", "add", "--detach", tree, commit], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return commit[:12], build(tree, os.path.join(tree, "build"))


def write_grids(directory, n):
    """The n x n six-decimal grid, its gzip'd copy and its XYZ copy."""
    import numpy

    base = os.path.join(directory, "against-%d" % n)
    text, gz, xyz = base + ".txt", base + ".txt.gz", base + ".xyz"
    if not os.path.exists(text):
        rng = numpy.random.default_rng(n)
        with open(text + ".part", "w") as f:
            f.write("%d %d\n" % (n, n))
            x = numpy.arange(n) * 0.001
            for r in range(0, n, 100):
                rows = min(100, n - r)
                xs = numpy.tile(x, rows)
                ys = numpy.repeat((r + numpy.arange(rows)) * 0.001, n)
                zs = rng.uniform(-1000, 1000, rows * n)
                numpy.savetxt(f, numpy.column_stack([xs, ys, zs]), fmt="%.6f")
        os.replace(text + ".part", text)
    if not os.path.exists(gz):
        with open(gz + ".part", "wb") as out:
            subprocess.run(["gzip", "-1", "-c", text], check=True, stdout=out)
        os.replace(gz + ".part", gz)
    if not os.path.exists(xyz):
        with open(text) as f, open(xyz + ".part", "w") as out:
            f.readline()
            while block := f.read(1 << 24):
                out.write(block)
        os.replace(xyz + ".part", xyz)
    return text, gz, xyz


def write_points(directory, count):
    import numpy

    path = os.path.join(directory, "against-points-%d.txt" % count)
    if not os.path.exists(path):
        rng = numpy.random.default_rng(7)
        numpy.savetxt(path + ".part", rng.uniform(0, 1.9, size=(count, 2)), fmt="%.6f")
        os.replace(path + ".part", path)
    return path


def run(command, stdin_path, cores):
    """Wall seconds and peak resident KB of one run."""
    def pin():
        if cores is not None:
            os.sched_setaffinity(0, cores)

    with open(stdin_path) as points:
        start = time.perf_counter()
        child = subprocess.Popen(command, stdin=points, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, preexec_fn=pin)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        sys.exit("%s failed" % " ".join(command))
    return seconds, usage.ru_maxrss


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def main():
    parser = argparse.ArgumentParser(description="this tree's gridsample against REVISION's")
    parser.add_argument("revision")
    parser.add_argument("directory")
    parser.add_argument("--sizes", default="2000,4000")
    parser.add_argument("--runs", type=positive, default=15)
    parser.add_argument("--points", type=positive)
    args = parser.parse_args()
    os.makedirs(args.directory, exist_ok=True)
    commit, theirs = revision_build(args.revision, args.directory)
    ours = build(root, os.path.join(args.directory, "against-this-tree"))
    one_point = os.path.join(args.directory, "against-one-point.txt")
    with open(one_point, "w") as f:
        f.write("1 1\n")
    allowed = sorted(os.sched_getaffinity(0))
    core_counts = [("all cores", None), ("2 cores", set(allowed[:2])), ("1 core", {allowed[0]})]
    print("this tree against %s, %d pairs a row: time ratio median [least, greatest], "
          "medians in s, peaks in MB" % (commit, args.runs))
    for n in (int(s) for s in args.sizes.split(",")):
        text, gz, xyz = write_grids(args.directory, n)
        rows = [("%d^2 load, %s" % (n, name), [text], one_point, cores) for name, cores in core_counts]
        rows += [("%d^2 .gz load, all cores" % n, [gz], one_point, None),
                 ("%d^2 XYZ load, all cores" % n, ["--xyz", xyz], one_point, None)]
        if args.points:
            points = write_points(args.directory, args.points)
            rows += [("%d^2, %d points, %s" % (n, args.points, name), [text], points, cores)
                     for name, cores in core_counts[::2]]
        for name, arguments, stdin_path, cores in rows:
            a, b, ratios = [], [], []
            for _ in range(args.runs + 1):  # the first pair warms the caches
                a.append(run([ours] + arguments, stdin_path, cores))
                b.append(run([theirs] + arguments, stdin_path, cores))
                ratios.append(a[-1][0] / b[-1][0])
            a, b, ratios = a[1:], b[1:], ratios[1:]
            print("  %-34s %.3f [%.3f, %.3f]  %.3f s against %.3f s  %5.0f MB against %5.0f MB" % (
                name, statistics.median(ratios), min(ratios), max(ratios),
                statistics.median(s for s, _ in a), statistics.median(s for s, _ in b),
                max(m for _, m in a) / 1024, max(m for _, m in b) / 1024), flush=True)


if __name__ == "__main__":
    main()
