"""A raster of more than 2^31 nodes, sampled whole.

    large_raster.py GRIDSAMPLE DIR [--columns 50000] [--rows 45000]

Writes to DIR, with GDAL's own tools, a sparse tiled Int16 GeoTIFF of the
given size in UTM zone 33N (gdal_create, nothing written but the tiles
below), warps a 4 x 3 ESRI ASCII grid of known heights into one corner of
it (gdalwarp), then has gridsample load it whole and sample four points:
two on the known heights, two on the empty tiles, which read as 0. Prints
the answers against those expected, the time and the peak resident memory
(4 bytes a node, as float32). Needs that much memory free: it says so and
stops where /proc/meminfo shows less.
"""
import argparse
import os
import resource
import subprocess
import sys
import time

SMALL = """ncols 4
nrows 3
xllcorner 310000
yllcorner 4990000
cellsize 1
1 2 3 4
5 6 7 8
9 10 11 12
"""


def available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    parser = argparse.ArgumentParser(description="a raster of more than 2^31 nodes, sampled whole")
    parser.add_argument("gridsample")
    parser.add_argument("directory")
    parser.add_argument("--columns", type=int, default=50000)
    parser.add_argument("--rows", type=int, default=45000)
    args = parser.parse_args()
    nodes = args.columns * args.rows
    needed = nodes * 4 + (1 << 30)
    if available_bytes() < needed:
        print("large raster: %.1f GB free, %.1f GB needed; not run" % (
            available_bytes() / 1e9, needed / 1e9))
        return
    os.makedirs(args.directory, exist_ok=True)
    big = os.path.join(args.directory, "large-%dx%d.tif" % (args.columns, args.rows))
    small = os.path.join(args.directory, "large-corner.asc")
    if not os.path.exists(big):
        west, north = 300000, 5000000
        subprocess.run(["gdal_create", "-q", "-of", "GTiff", "-outsize", str(args.columns),
                        str(args.rows), "-bands", "1", "-ot", "Int16", "-co", "TILED=YES",
                        "-co", "SPARSE_OK=TRUE", "-a_srs", "EPSG:32633", "-a_ullr", str(west),
                        str(north), str(west + args.columns), str(north - args.rows), big + ".part"],
                       check=True)
        with open(small, "w") as f:
            f.write(SMALL)
        subprocess.run(["gdalwarp", "-q", small, big + ".part"], check=True)
        os.replace(big + ".part", big)
    points = "310000.5 4990002.5\n310003.5 4990000.5\n320000 4980000\n%.1f %.1f\n" % (
        300000 + args.columns - 0.5, 5000000 - args.rows + 0.5)
    want = ["1", "12", "0", "0"]
    start = time.perf_counter()
    child = subprocess.Popen([args.gridsample, "--method", "nearest", big], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = child.communicate(points)
    seconds = time.perf_counter() - start
    got = [line.split()[-1] for line in out.splitlines()]
    # The largest of this process's children, GDAL's small tools beside gridsample: its.
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    print("large raster: %d x %d Int16 nodes (%.2f x 2^31), answers %s (%s), %.1f s, peak %.2f GB" % (
        args.columns, args.rows, nodes / 2**31, " ".join(got),
        "as expected" if got == want else "expected " + " ".join(want), seconds, peak / 1e6))
    if child.returncode != 0 or got != want:
        sys.stderr.write(err)
        sys.exit(1)


if __name__ == "__main__":
    main()
