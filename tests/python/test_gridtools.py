"""gridtools against gridsample: the same reader, the same lookup, bit for bit."""
import copy
import gzip
import json
import lzma
import os
import pathlib
import pickle
import shutil
import subprocess
import warnings
import sys

import numpy as np
import pytest

import gridtools

GRIDSAMPLE = os.environ.get(
    "GRIDSAMPLE", str(pathlib.Path(__file__).parents[2] / "build/gridsample/gridsample")
)


def grid_text(xs, ys, z):
    lines = [f"{len(xs)} {len(ys)}"]
    lines += [f"{x!r} {y!r} {z(x, y)!r}" for y in ys for x in xs]
    return "\n".join(lines) + "\n"


def gridsample(path, xs, ys, options=()):
    """z as gridsample prints it, read back to the same doubles."""
    points = "".join(f"{x!r} {y!r}\n" for x, y in zip(xs, ys))
    out = subprocess.run([GRIDSAMPLE, *options, str(path)], input=points, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return np.array([float(line.split()[2]) for line in out.stdout.splitlines()])


def same_bits(a, b):
    return np.array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64)) or (
        np.array_equal(np.isnan(a), np.isnan(b)) and np.array_equal(a[~np.isnan(a)], b[~np.isnan(b)])
    )


GRIDS = {
    "4 x 5, z = x + 10y": ([0, 1, 2, 3], [0, 1, 2, 3, 4], lambda x, y: x + 10 * y),
    "steps not exact in binary": (
        [0.1, 0.4, 0.7, 1.0],
        [0.3, 1.4, 2.5, 3.6, 4.7],
        lambda x, y: x * 3.3 + y / 7.0,
    ),
    "both decreasing": ([3.0, 2.0, 1.0, 0.0], [4.0, 3.5, 3.0], lambda x, y: x * y - 1),
    "rounded, the last column overshooting": (
        [round(30.31859454455258 + c * 0.007908361176241581, 9) for c in range(403)],
        [0.0, 1.0],
        lambda x, y: x - 30 + y,
    ),
}


@pytest.mark.parametrize("what", GRIDS)
def test_sample_is_gridsample_bit_for_bit(tmp_path, what):
    xs, ys, z = GRIDS[what]
    path = tmp_path / "g"
    path.write_text(grid_text(xs, ys, z))
    rng = np.random.default_rng(5)
    lo_x, hi_x, lo_y, hi_y = min(xs), max(xs), min(ys), max(ys)
    px = np.concatenate([rng.uniform(lo_x - 0.3, hi_x + 0.3, 2000), [xs[0], xs[-1], xs[-1], xs[0]]])
    py = np.concatenate([rng.uniform(lo_y - 0.3, hi_y + 0.3, 2000), [ys[0], ys[0], ys[-1], ys[-1]]])
    grid = gridtools.load(path)
    assert (grid.nx, grid.ny) == (len(xs), len(ys))
    assert same_bits(grid.sample(px, py), gridsample(path, px, py))


@pytest.mark.parametrize("method, gdal_name", [("bilinear", "linear"), ("nearest", "nearest"), ("bicubic", "cubic")])
@pytest.mark.parametrize("to_edge", [False, True])
def test_methods_are_gridsample_s_bit_for_bit(tmp_path, method, gdal_name, to_edge):
    rng = np.random.default_rng(8)
    xs = np.linspace(-1, 7, 9)
    ys = np.linspace(12, 3, 11)
    path = tmp_path / "g"
    path.write_text(grid_text(list(xs), list(ys), lambda x, y: np.sin(x) * np.cos(y) * 100))
    grid = gridtools.load(path)
    x, y = rng.uniform(-2.5, 8.5, 3000), rng.uniform(2, 13.5, 3000)
    options = ["--method", method, "--fill", "-5"] + (["--pixel-edge"] if to_edge else [])
    got = grid.sample(x, y, method=gdal_name, fill_value=-5, to_edge=to_edge)
    assert same_bits(got, gridsample(path, x, y, options))
    assert same_bits(got, grid.sample(x, y, method=method, fill_value=-5, to_edge=to_edge, threads=1))
    assert (got == -5).any() and not np.isnan(got).any()


def test_a_method_of_another_name_is_refused():
    grid = gridtools.load(pathlib.Path(__file__).parents[2] / "examples/data.txt")
    with pytest.raises(ValueError, match="method must be 'bilinear' .* not 'spline'"):
        grid.sample(1, 1, method="spline")


def test_arrays_are_views_on_the_nodes_row_by_row(tmp_path):
    path = tmp_path / "g"
    path.write_text("3 2\n0 0 1\n1 0 2\n2 0 3\n0 1 4\n1 1 5\n")  # the last node is missing
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", gridtools.GridWarning)
        grid = gridtools.load(path)
    assert grid.z.dtype == np.float64 and grid.z.shape == (2, 3)
    assert grid.z[0].tolist() == [1, 2, 3] and grid.z[1, :2].tolist() == [4, 5]
    assert grid.x.tolist() == [[0, 1, 2], [0, 1, 0]]
    assert grid.z.ctypes.data - grid.x.ctypes.data == 16  # one node's x, y, z side by side
    assert grid.nodes_read == 5
    # A cell with a corner the file did not give is nan, never the zero there.
    assert grid.sample(0.5, 0.5) == 3 and np.isnan(grid.sample(1.5, 0.5))
    with pytest.raises(ValueError):  # read only, as threads and workers share it
        grid.z[0, 0] = 7


@pytest.mark.parametrize("kind", ["plain", "gzip", "xz"])
@pytest.mark.parametrize("as_type", [str, bytes, pathlib.Path])
def test_load_takes_any_path_and_compressed_data(tmp_path, kind, as_type):
    text = pathlib.Path(__file__).parents[2].joinpath("examples/data.txt").read_bytes()
    data = {"plain": text, "gzip": gzip.compress(text), "xz": lzma.compress(text)}[kind]
    path = tmp_path / "g"
    path.write_bytes(data)
    grid = gridtools.load(as_type(os.fspath(path)) if as_type is not bytes else os.fsencode(path))
    assert grid.sample(2, 3.5) == 37


def test_load_pair_reads_two_surfaces(tmp_path):
    path = tmp_path / "p"
    path.write_text("2 2\n0 0 1.5 2\n1 0 2.5 3\n0 1 3.25 4\n1 1 4.75 5\n")
    x, y, z1, z2 = gridtools.load_pair(path)
    assert all(a.dtype == np.float32 and a.shape == (2, 2) for a in (x, y, z1, z2))
    assert z1.tolist() == [[1.5, 2.5], [3.25, 4.75]] and z2.tolist() == [[2, 3], [4, 5]]
    assert y.tolist() == [[0, 0], [1, 1]]


def test_load_xyz_reads_gdal_layout(tmp_path):
    path = tmp_path / "g.xyz"
    path.write_text("X,Y,Z\n0,1,5\n1,1,6\n0,0,3\n1,0,4\n")
    grid = gridtools.load_xyz(path)
    assert (grid.nx, grid.ny) == (2, 2) and grid.sample(0.5, 0.5) == 4.5


def test_load_reads_gdal_xyz_of_a_tile_on_whole_degrees(tmp_path):
    # Its first line would read as the header of a 9 x 48 grid.
    path = tmp_path / "tile.xyz"
    path.write_text("9 48 738\n10 48 740\n9 47 700\n10 47 702\n")
    grid = gridtools.load(path)
    assert (grid.nx, grid.ny) == (2, 2) and grid.sample(9.5, 47.5) == 720


@pytest.mark.parametrize("loader", ["load", "load_xyz"])
def test_nodata_makes_nodes_missing(tmp_path, loader):
    path = tmp_path / "g"
    text = "0 0 1\n1 0 2\n2 0 -9999\n0 1 4\n1 1 5\n2 1 6\n"
    path.write_text(("3 2\n" if loader == "load" else "") + text)
    load = getattr(gridtools, loader)
    grid = load(path, nodata=-9999)
    assert np.isnan(grid.z[0, 2]) and np.isnan(grid.sample(1.5, 0.5))
    assert grid.sample(0.5, 0.5) == 3
    with pytest.warns(gridtools.GridWarning, match="no node has z = -1234.0, the nodata value"):
        load(path, nodata=-1234)
    # A float32 band's nodata as gdalinfo prints it.
    path.write_text(("3 2\n" if loader == "load" else "") + text.replace("-9999", "-3.4028234663852886e+38"))
    assert np.isnan(load(path, nodata=-3.4028235e38).z[0, 2])


def test_nodes_the_file_never_gave_are_nan(tmp_path):
    path = tmp_path / "g"
    path.write_text("3 2\n0 0 1\n1 0 2\n2 0 3\n0 1 4\n")
    with pytest.warns(gridtools.GridWarning, match="only 4 of 6 nodes read"):
        grid = gridtools.load(path)
    assert grid.z[0].tolist() == [1, 2, 3] and grid.z[1, 0] == 4
    assert np.isnan(grid.z[1, 1:]).all() and np.isnan(grid.sample(1.5, 0.5))
    # A header that promises more nodes than half the memory holds, which
    # the allocator gives as untouched pages: nan there would fill memory.
    nodes = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") * 6 // 10 // 24
    path.write_text(f"{nodes} 1\n0 0 1\n")
    with pytest.raises(ValueError, match="only 1 of .* nodes read.* more than half the memory"):
        gridtools.load(path)


def test_from_arrays_steps_axes_and_coordinates(tmp_path):
    z = np.arange(20.0).reshape(5, 4) * 1.5
    path = tmp_path / "g"
    path.write_text(grid_text([0, 2, 4, 6], [10, 9, 8, 7, 6], lambda x, y: z[10 - y, x // 2]))
    loaded = gridtools.load(path)
    by_steps = gridtools.Grid.from_arrays(z, 0, 2, 10, -1)
    by_axes = gridtools.Grid.from_arrays(z, x=[0, 2, 4, 6], y=[10, 9, 8, 7, 6])
    by_nodes = gridtools.Grid.from_arrays(z, x=loaded.x, y=loaded.y)
    assert by_steps.bounds == loaded.bounds and repr(by_steps) == "<gridtools.Grid 4 x 5 from arrays>"
    rng = np.random.default_rng(3)
    points = np.stack([rng.uniform(-1, 7, 500), rng.uniform(5, 11, 500)], axis=-1)
    for grid in (by_steps, by_axes, by_nodes, pickle.loads(pickle.dumps(by_steps))):
        assert same_bits(grid.sample(points), loaded.sample(points[:, 0], points[:, 1]))
    # Missing nodes: nan in z, masked elements, nodata.
    holes = np.ma.masked_array(z, mask=np.zeros_like(z, bool))
    holes[0, 0] = np.ma.masked
    holes[4, 3] = np.nan
    holes[2, 2] = -9999
    grid = gridtools.Grid.from_arrays(holes, 0, 2, 10, -1, nodata=-9999)
    assert np.isnan(grid.z[[0, 4, 2], [0, 3, 2]]).all() and np.isnan(grid.sample([1, 5, 4.5], [9.5, 6.5, 8])).all()
    assert grid.sample(3, 9.5) == loaded.sample(3, 9.5)
    with pytest.warns(gridtools.GridWarning, match="no node has z = -1.0"):
        gridtools.Grid.from_arrays(z, 0, 2, 10, -1, nodata=-1)


@pytest.mark.parametrize(
    "args, kwargs, error, says",
    [
        ((np.ones(4), 0, 1, 0, 1), {}, ValueError, "2-D array"),
        ((np.ones((2, 2)), 0, 0, 0, 1), {}, ValueError, "must not be 0"),
        ((np.ones((2, 2)), 0, 1, 0, 0), {}, ValueError, "must not be 0"),
        ((np.ones((2, 2)), 0, np.inf, 0, 1), {}, ValueError, "finite"),
        ((np.ones((2, 2)), 0, 1), {}, TypeError, "either x0, dx, y0 and dy, or x and y"),
        ((np.ones((2, 2)), 0, 1, 0, 1), {"x": [0, 1], "y": [0, 1]}, TypeError, "either"),
        ((np.ones((2, 3)),), {"x": [0, 1], "y": [0, 1]}, ValueError, r"axes of nx and ny values.*\(2, 3\)"),
        ((np.ones((2, 3)),), {"x": [0, 1, 5], "y": [0, 1]}, ValueError, "no regular grid: node .2, 0."),
        ((np.ones((2, 2)), 0, 1, 0, 1), {"transform": [0, 1, 0, 0, 0, 1]}, TypeError, "or transform"),
        ((np.ones((2, 2)),), {"transform": [0, 1, 0, 2, 0.5, -1]}, ValueError, r"rotated \(0.0 and 0.5\)"),
        ((np.ones((2, 2)),), {"transform": [0, 0, 0, 2, 0, -1]}, ValueError, "a step of 0"),
        ((np.ones((2, 2)),), {"transform": [0, 1, 0, 2]}, ValueError, "six finite numbers"),
    ],
)
def test_from_arrays_refuses(args, kwargs, error, says):
    with pytest.raises(error, match=says):
        gridtools.Grid.from_arrays(*args, **kwargs)


def test_points_as_one_array_and_masked_points():
    grid = gridtools.load(pathlib.Path(__file__).parents[2] / "examples/data.txt")
    points = np.array([[[2, 3.5], [0, 0]], [[1, 4], [9, 9]]])
    assert same_bits(grid.sample(points), grid.sample(points[..., 0], points[..., 1]))
    assert grid.sample(points).shape == (2, 2) and grid.sample([2, 3.5]) == 37
    masked = np.ma.masked_array([2.0, 2.0], mask=[False, True])
    assert grid.sample(masked, 3.5)[0] == 37 and np.isnan(grid.sample(masked, 3.5)[1])
    assert np.isnan(grid.sample(np.ma.masked_array(points, mask=points > 8))[1, 1])
    with pytest.raises(TypeError, match="sample takes x and y"):
        grid.sample(None, None)
    with pytest.raises(ValueError, match=r"shape \(3,\) is no points"):
        grid.sample([1, 2, 3])
    with pytest.raises(ValueError, match=r"shape \(\) is no points"):
        grid.sample(0.5)


ASC = "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 2\nNODATA_value -9999\n5 6 -9999\n1 2 3\n"

needs_gdal = pytest.mark.skipif(not gridtools.reads_rasters or not shutil.which("gdal_translate"),
                                reason="a build without GDAL, or no GDAL tools")


def raster_of(tmp_path, text, *options):
    """The ESRI ASCII grid text as g.asc, and a GeoTIFF GDAL's own tool makes of it."""
    asc, tif = tmp_path / "g.asc", tmp_path / "g.tif"
    asc.write_text(text)
    subprocess.run(["gdal_translate", "-q", *options, str(asc), str(tif)], check=True)
    return asc, tif


@pytest.mark.parametrize("kind", ["plain", "gzip"])
def test_load_reads_an_ascii_grid(tmp_path, kind):
    path = tmp_path / "g.asc"
    path.write_bytes(ASC.encode() if kind == "plain" else gzip.compress(ASC.encode()))
    grid = gridtools.load(path)
    assert grid.shape == (2, 3) and grid.bounds == ((1.0, 5.0), (3.0, 1.0))
    assert grid.sample(2, 2) == 3.5 and np.isnan(grid.z[0, 2]) and np.isnan(grid.sample(4, 2))
    assert same_bits(grid.sample([1, 2, 3, 4.5], 2), gridsample(path, [1, 2, 3, 4.5], [2] * 4))


@needs_gdal
def test_load_reads_a_geotiff_as_gridsample_does(tmp_path):
    asc, tif = raster_of(tmp_path, ASC, "-ot", "Float32", "-b", "1", "-b", "1")
    x, y = np.linspace(0, 6, 13), np.linspace(0, 4, 13)
    for band in (1, 2):
        grid = gridtools.load(tif, band=band)
        assert same_bits(grid.sample(x, y), gridtools.load(asc).sample(x, y))
    assert same_bits(grid.sample(x, y), gridsample(tif, x, y))
    # The raster's own heights and geotransform make the Grid load makes.
    info = json.loads(subprocess.run(["gdalinfo", "-json", str(tif)], capture_output=True, check=True).stdout)
    assert gridtools.Grid.from_arrays(np.asarray(grid), transform=info["geoTransform"], nodata=-9999) == grid
    with pytest.raises(ValueError, match="a raster of 2 bands: there is no band 3"):
        gridtools.load(tif, band=3)
    with pytest.raises(ValueError, match="a text grid has one band"):
        gridtools.load(asc, band=2)


@needs_gdal
@pytest.mark.parametrize(
    "source, band_type, on_axes, z_type",
    [
        ("text", None, True, np.float64),
        ("text off its axes", None, False, np.float64),
        ("text partly read", None, False, np.float64),
        ("ESRI ASCII", None, True, np.float64),
        ("XYZ", None, True, np.float64),
        ("XYZ off its axes", None, False, np.float64),
        ("GeoTIFF", "Int16", True, np.float32),
        ("GeoTIFF", "Float32", True, np.float32),
        ("GeoTIFF", "Int32", True, np.float64),
        ("GeoTIFF", "Float64", True, np.float64),
    ],
)
def test_a_grid_holds_what_its_values_need(tmp_path, source, band_type, on_axes, z_type):
    asc = tmp_path / "g.asc"
    asc.write_text(ASC)
    path = asc
    if source.startswith("text"):
        path = tmp_path / "g.txt"
        last = {"text": "5 1 3", "text off its axes": "5 1.5 3", "text partly read": "5 1"}[source]
        path.write_text("3 2\n1 3 5\n3 3 6\n5 3 -9999\n1 1 1\n3 1 2\n" + last + "\n")
    elif source == "XYZ":
        path = tmp_path / "g.xyz"
        subprocess.run(["gdal_translate", "-q", "-of", "XYZ", str(asc), str(path)], check=True)
    elif source == "XYZ off its axes":
        path = tmp_path / "g.xyz"
        path.write_text("1 3 5\n3 3 6\n5 3 -9999\n1.5 1 1\n3 1 2\n5 1 3\n")
    elif source == "GeoTIFF":
        path = tmp_path / "g.tif"
        subprocess.run(["gdal_translate", "-q", "-ot", band_type, str(asc), str(path)], check=True)
    # The rasters' own nodata, -9999 as the ESRI ASCII grid's is; the text's given.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the partly read one's
        given = source.startswith("text") or source.startswith("XYZ")
        grid = gridtools.load(path, nodata=-9999 if given else None)
    assert np.isnan(grid.z[0, 2])
    # On axes, x and y are the axes broadcast: no bytes of their own a node.
    assert (grid.x.strides[0] == 0 and grid.y.strides[1] == 0) == on_axes
    assert grid.z.dtype == z_type and grid.x.dtype == grid.y.dtype == np.float64
    assert grid.shape == grid.x.shape == grid.y.shape == grid.z.shape == (2, 3)
    x, y = np.meshgrid(np.linspace(0, 6, 25), np.linspace(0, 4, 17))
    if on_axes:
        # The answers of the same nodes held whole, bit for bit.
        whole = gridtools.Grid.from_arrays(grid.z.astype(np.float64), x=grid.x, y=grid.y)
        assert whole == grid
        assert same_bits(grid.sample(x, y), whole.sample(x, y))
    again = pickle.loads(pickle.dumps(grid))
    assert again == grid and same_bits(again.sample(x, y), grid.sample(x, y))
    assert again.z.dtype == z_type
    if on_axes:
        # A pickle the size of z and the axes.
        assert len(pickle.dumps(grid)) < grid.z.nbytes + 5 * 8 + 200


@pytest.mark.parametrize("cores", ["one", "all"])
@pytest.mark.parametrize("off", [None, 0, 123457, -1])
def test_a_large_text_grid_is_held_on_its_axes_unless_a_node_is_off(tmp_path, cores, off):
    # Large enough that the reading splits it across the threads it has.
    rng = np.random.default_rng(3)
    n = 640
    x, y = np.meshgrid(np.arange(n) * 0.25 - 3, 40 - np.arange(n) * 0.125)
    z = rng.uniform(-100, 100, (n, n)).round(3)
    if off is not None:
        x.flat[off] = np.nextafter(x.flat[off], np.inf)  # off by its last bit alone
    path = tmp_path / "g.txt"
    with open(path, "w") as f:
        f.write(f"{n} {n}\n")
        np.savetxt(f, np.column_stack([x.ravel(), y.ravel(), z.ravel()]), fmt="%.17g")
    allowed = os.sched_getaffinity(0)
    try:
        if cores == "one":
            os.sched_setaffinity(0, {min(allowed)})
        grid = gridtools.load(path)
    finally:
        os.sched_setaffinity(0, allowed)
    assert (grid.x.strides[0] == 0 and grid.y.strides[1] == 0) == (off is None)
    assert same_bits(grid.x, x) and same_bits(grid.y, y) and same_bits(grid.z, z)
    whole = gridtools.Grid.from_arrays(z, x=x, y=y)
    px, py = rng.uniform(-4, 158, 5000), rng.uniform(-41, 41, 5000)
    assert same_bits(grid.sample(px, py), whole.sample(px, py))


@needs_gdal
def test_a_band_s_scale_and_offset(tmp_path):
    asc, tif = raster_of(tmp_path, ASC, "-ot", "Int16", "-a_scale", "0.25", "-a_offset", "-3")
    raw, scaled = gridtools.load(tif, raw=True), gridtools.load(tif)
    assert raw.z.dtype == np.float32 and scaled.z.dtype == np.float64
    assert same_bits(scaled.z, raw.z.astype(np.float64) * 0.25 - 3)
    assert np.isnan(scaled.z[0, 2]) and np.isnan(raw.z[0, 2])  # nodata, matched raw


@needs_gdal
def test_points_in_another_coordinate_system(tmp_path):
    rows = [" ".join(str((r * 7 + c * 13) % 1000) for c in range(60)) for r in range(50)]
    header = "ncols 60\nnrows 50\nxllcorner 500000\nyllcorner 5200000\ncellsize 100\n"
    asc, tif = raster_of(tmp_path, header + "\n".join(rows) + "\n", "-a_srs", "EPSG:32632")
    grid = gridtools.load(tif)
    assert "UTM zone 32N" in grid.crs and gridtools.load(asc).crs is None
    rng = np.random.default_rng(2)
    lon, lat = rng.uniform(9.0, 9.08, 500), rng.uniform(46.95, 47.0, 500)
    given = lon.copy()
    for method in ("nearest", "bilinear"):
        got = grid.sample(lon, lat, crs="EPSG:4326", method=method)
        assert same_bits(got, gridsample(tif, lon, lat, ["--points-crs", "EPSG:4326", "--method", method]))
        # The same on one thread, and for the text grid given its system.
        assert same_bits(got, grid.sample(lon, lat, crs="EPSG:4326", method=method, threads=1))
        text = gridtools.load(asc, crs="EPSG:32632")
        assert same_bits(got, text.sample(lon, lat, crs="EPSG:4326", method=method))
    again = pickle.loads(pickle.dumps(grid))
    assert again.crs == grid.crs and same_bits(again.sample(lon, lat, crs="EPSG:4326"), grid.sample(lon, lat, crs="EPSG:4326"))
    assert np.array_equal(lon, given)  # the caller's points stand as they were
    with pytest.raises(ValueError, match="no coordinate system to take the points into"):
        gridtools.load(asc).sample(9, 47, crs="EPSG:4326")
    with pytest.raises(ValueError, match="no coordinate system GDAL knows"):
        grid.sample(9, 47, crs="EPSG:999999")


@pytest.mark.parametrize("kind", ["text", "ESRI ASCII", "text read in part"])
def test_a_region_of_a_text_grid_keeps_only_its_nodes(tmp_path, kind):
    xs, ys = np.arange(40.0), np.arange(30.0) * 2
    path = tmp_path / "g"
    text = grid_text(list(xs), list(ys), lambda x, y: x * 3 - y * y / 7)
    if kind == "ESRI ASCII":
        rows = [" ".join(repr(x * 3 - y * y / 7) for x in xs) for y in ys[::-1]]
        text = "ncols 40\nnrows 30\nxllcenter 0\nyllcenter 0\ncellsize 1\n" + "\n".join(rows) + "\n"
        text = text.replace("cellsize 1", "dx 1\ndy 2")
    elif kind == "text read in part":
        text = "\n".join(text.splitlines()[: 1 + 40 * 20 + 13]) + "\n"
    path.write_text(text)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", gridtools.GridWarning)
        whole, part = gridtools.load(path), gridtools.load(path, region=(10, 20, 16, 30))
    assert part.nx * part.ny < whole.nx * whole.ny / 3
    rng = np.random.default_rng(4)
    x, y = rng.uniform(-5, 45, 3000), rng.uniform(-5, 65, 3000)
    inside = (x >= 10) & (x <= 20) & (y >= 16) & (y <= 30)
    for method in ("bilinear", "nearest", "bicubic"):
        got = part.sample(x, y, method=method)
        assert np.isnan(got[~inside]).all()
        # The window holds every node a point in the region weighs.
        assert same_bits(got[inside], whole.sample(x[inside], y[inside], method=method)), method


@needs_gdal
def test_a_region_of_a_raster(tmp_path):
    rows = [" ".join(str((r * 31 + c * 17) % 997) for c in range(300)) for r in range(200)]
    header = "ncols 300\nnrows 200\nxllcorner 1000\nyllcorner 2000\ncellsize 10\n"
    asc, tif = raster_of(tmp_path, header + "\n".join(rows) + "\n", "-ot", "Int16")
    whole, part = gridtools.load(tif), gridtools.load(tif, region=(1500, 1800, 2300, 2600))
    assert part.shape == (35, 35) and whole.shape == (200, 300)
    rng = np.random.default_rng(9)
    x, y = rng.uniform(1000, 4000, 2000), rng.uniform(2000, 4000, 2000)
    inside = (x >= 1500) & (x <= 1800) & (y >= 2300) & (y <= 2600)
    for method in ("bilinear", "nearest", "bicubic"):
        got = part.sample(x, y, method=method)
        assert same_bits(got[inside], whole.sample(x[inside], y[inside], method=method))
        assert np.isnan(got[~inside]).all()
        assert same_bits(got, gridsample(tif, x, y, ["--region", "1500,1800,2300,2600", "--method", method]))
    again = pickle.loads(pickle.dumps(part))
    assert same_bits(again.sample(x, y), part.sample(x, y))
    with pytest.raises(ValueError, match="region must be"):
        gridtools.load(tif, region=(1, 0, 0, 1))


@needs_gdal
def test_every_band_of_a_raster(tmp_path):
    asc, tif = raster_of(tmp_path, ASC, "-ot", "Float32", "-b", "1", "-b", "1", "-b", "1", "-scale_3", "0", "1", "0", "2")
    grids = gridtools.load_bands(tif)
    assert len(grids) == 3 and all(g == gridtools.load(tif, band=b + 1) for b, g in enumerate(grids))
    assert np.array_equal(grids[2].z, grids[0].z * 2, equal_nan=True) and len(gridtools.load_bands(asc)) == 1
    # The bands share the raster's axes, which outlive the band that held them first.
    assert np.shares_memory(grids[0].x, grids[2].x) and np.shares_memory(grids[0].y, grids[1].y)
    x = grids[0].x.copy()
    del grids[0]
    assert same_bits(grids[1].x, x) and same_bits(pickle.loads(pickle.dumps(grids[1])).x, x)


def test_a_pickle_of_an_earlier_module_loads():
    import base64

    stored = base64.b64decode(
        "gASVKAIAAAAAAACMFGdyaWR0b29scy5fZ3JpZHRvb2xzlIwER3JpZJSTlCmBlChLBEsFSxSMEWV4YW1wbGVzL2RhdGEudHh0"
        "lELgAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA8D8AAAAAAAAAAAAAAAAAAPA/AAAAAAAAAEAAAAAAAAAAAAAA"
        "AAAAAABAAAAAAAAACEAAAAAAAAAAAAAAAAAAAAhAAAAAAAAAAAAAAAAAAADwPwAAAAAAACRAAAAAAAAA8D8AAAAAAADwPwAA"
        "AAAAACZAAAAAAAAAAEAAAAAAAADwPwAAAAAAAChAAAAAAAAACEAAAAAAAADwPwAAAAAAACpAAAAAAAAAAAAAAAAAAAAAQAAA"
        "AAAAADRAAAAAAAAA8D8AAAAAAAAAQAAAAAAAADVAAAAAAAAAAEAAAAAAAAAAQAAAAAAAADZAAAAAAAAACEAAAAAAAAAAQAAA"
        "AAAAADdAAAAAAAAAAAAAAAAAAAAIQAAAAAAAAD5AAAAAAAAA8D8AAAAAAAAIQAAAAAAAAD9AAAAAAAAAAEAAAAAAAAAIQAAA"
        "AAAAAEBAAAAAAAAACEAAAAAAAAAIQAAAAAAAgEBAAAAAAAAAAAAAAAAAAAAQQAAAAAAAAERAAAAAAAAA8D8AAAAAAAAQQAAA"
        "AAAAgERAAAAAAAAAAEAAAAAAAAAQQAAAAAAAAEVAAAAAAAAACEAAAAAAAAAQQAAAAAAAgEVAlHSUYi4="
    )
    grid = pickle.loads(stored)
    assert grid == gridtools.load(pathlib.Path(__file__).parents[2] / "examples/data.txt")
    assert grid.sample(2, 3.5) == 37


def test_load_xyz_warns_of_an_irregular_grid(tmp_path):
    path = tmp_path / "g.xyz"
    path.write_text("0 1 5\n1 1 6\n5 1 7\n0 0 3\n1 0 4\n5 0 8\n")
    with pytest.warns(gridtools.GridWarning, match="is off the regular grid"):
        gridtools.load_xyz(path)


def test_shape_bounds_spacing_equality_version(tmp_path):
    grid = gridtools.load(pathlib.Path(__file__).parents[2] / "examples/data.txt")
    assert grid.shape == grid.z.shape == (5, 4)
    # numpy takes a Grid as its heights, read only unless copied.
    assert same_bits(np.asarray(grid), grid.z) and not np.asarray(grid).flags.writeable
    assert np.asarray(grid, dtype=np.float32).dtype == np.float32 and np.array(grid).flags.writeable
    assert grid.bounds == ((0.0, 3.0), (0.0, 4.0)) and grid.spacing == (1.0, 1.0)
    again = pickle.loads(pickle.dumps(grid))
    assert grid == again and hash(grid) == hash(again) and grid != 7
    other = tmp_path / "g"
    other.write_text("2 2 0 0 1 1 0 2 0 1 3 1 1 4\n")
    assert grid != gridtools.load(other)
    assert gridtools.__version__.count(".") == 2


def test_broadcasting_shapes_and_threads(tmp_path):
    grid = gridtools.load(pathlib.Path(__file__).parents[2] / "examples/data.txt")
    assert isinstance(grid.sample(2, 3.5), float)
    assert grid.sample([[0, 1, 2], [1, 2, 3]], 1).shape == (2, 3)
    assert grid.sample(1, [0, 4]).tolist() == [1, 41]
    rng = np.random.default_rng(1)
    x, y = rng.uniform(-1, 4, 1_000_000), rng.uniform(-1, 5, 1_000_000)
    assert same_bits(grid.sample(x, y), grid.sample(x, y, threads=1))
    with pytest.raises(ValueError):
        grid.sample(1, 1, threads=0)
    with pytest.raises(TypeError, match="threads must be a whole number, not float"):
        grid.sample(1, 1, threads=2.5)
    with pytest.raises(ValueError):
        grid.sample([1, 2, 3], [1, 2])
    with pytest.raises(MemoryError):  # 10^12 points
        grid.sample(np.zeros((1, 1_000_000)), np.zeros((1_000_000, 1)))


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickled_grid_samples_the_same(protocol):
    grid = gridtools.load(pathlib.Path(__file__).parents[2] / "examples/data.txt")
    x, y = np.linspace(-1, 4, 301), np.linspace(-1, 5, 301)
    for again in (pickle.loads(pickle.dumps(grid, protocol)), copy.copy(grid), copy.deepcopy(grid)):
        assert same_bits(again.sample(x, y), grid.sample(x, y))
        assert (again.nx, again.ny, again.nodes_read, again.name) == (4, 5, 20, grid.name)


def test_states_that_make_no_grid_are_refused(tmp_path):
    off_axes = tmp_path / "g.txt"  # held as its nodes
    off_axes.write_text("2 2\n0 0 1\n1 0 2\n0 1 3\n1.5 1 4\n")
    grid = gridtools.load(off_axes)
    nx, ny, read, name, nodes, crs, region = grid.__getstate__()
    on_axes = gridtools.load(pathlib.Path(__file__).parents[2] / "examples/data.asc")
    ax, ay, aread, aname, xs, ys, zs, kind, acrs, aregion = on_axes.__getstate__()
    states = [
        (nx, ny, read, name, nodes, 7, None),  # a coordinate system that is no text
        (nx, ny, read, name, nodes, crs, (1, 0, 0, 1)),  # a region inside out
        (nx, ny, read, name, nodes, crs, "region"),
        (ax, ay, aread, aname, xs, ys, zs, "f2", acrs, aregion),  # z of no type held
        (ax, ay, aread, aname, xs, ys, zs[:-1], kind, acrs, aregion),
        (ax, ay, aread, aname, xs[:-8], ys, zs, kind, acrs, aregion),
        (ax, ay, aread, aname, xs, ys, zs, kind, acrs),
        (421221772, 1824726041, 0, name, b"\0" * 32),  # nx * ny * 24 wraps to 32 bytes
        (65536, 65536, 0, name, b""),  # more nodes than a grid may have
        (nx, ny, 99, name, nodes),  # more nodes read than the grid holds
        (nx, ny, read, name, nodes[:-1]),
        (float(nx), ny, read, name, nodes),
        (0, ny, 0, name, b""),
        (nx, ny, read, name),
    ]
    for state in states:
        with pytest.raises(ValueError, match="not the state of a gridtools.Grid"):
            grid.__setstate__(state)
    assert grid.sample(0.5, 0.5) == 2.5  # the grid it held stands
    # A Grid made by __new__ alone, as a crafted pickle makes one, holds none.
    empty = pickle.loads(b"\x80\x02cgridtools._gridtools\nGrid\n)\x81.")
    for use in (lambda: empty.nx, lambda: empty.z, lambda: empty.sample(1, 1), lambda: copy.copy(empty), lambda: pickle.dumps(empty)):
        with pytest.raises(ValueError, match="holds no grid"):
            use()


@pytest.mark.parametrize("as_type", [str, bytes])
@pytest.mark.parametrize("loader", [gridtools.load, gridtools.load_xyz, gridtools.load_pair])
def test_a_path_with_a_null_byte_is_refused(tmp_path, as_type, loader):
    (tmp_path / "g").write_text("2 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n")
    path = os.fspath(tmp_path / "g") + "\0.gz"
    with pytest.raises(ValueError, match="embedded null byte"):
        loader(path if as_type is str else os.fsencode(path))


def test_names_that_are_not_utf8(tmp_path):
    text = pathlib.Path(__file__).parents[2].joinpath("examples/data.txt").read_bytes()
    path = os.fsencode(tmp_path) + b"/\xffgrid"
    with open(path, "wb") as f:
        f.write(text[:20])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        grid = gridtools.load(path)
        assert gridtools.load(os.fsdecode(path)).nx == 4
    assert grid.name == os.fsdecode(path) and pickle.loads(pickle.dumps(grid)).name == grid.name
    shown = os.fsdecode(path).encode("utf-8", "backslashreplace").decode()
    assert str(caught[0].message).startswith(shown + ": only 2 of 20 nodes read")


@pytest.mark.parametrize(
    "what, make, error, says",
    [
        ("missing", None, FileNotFoundError, "No such file"),
        ("a folder", "folder", IsADirectoryError, "Is a directory"),
        ("a refused header", "0 3\n", ValueError, "grid size must be at least 1 x 1"),
        ("no header", "x y z\n", ValueError, "no grid size at the start of the file"),
        (
            "a TIFF image",
            "II*\0\x08\0\0\0",
            ValueError,
            "not a raster GDAL reads: .*TIFF"
            if gridtools.reads_rasters
            else "it holds a TIFF image .* gdal_translate -of XYZ.* made without GDAL",
        ),
    ],
)
def test_errors(tmp_path, what, make, error, says):
    path = tmp_path / "g"
    if make == "folder":
        path.mkdir()
    elif make is not None:
        path.write_text(make)
    with pytest.raises(error, match=says) as caught:
        gridtools.load(path)
    assert str(path) in str(caught.value)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_file(tmp_path):
    path = tmp_path / "g"
    path.write_text("2 2\n")
    path.chmod(0)
    with pytest.raises(PermissionError):
        gridtools.load(path)


@pytest.mark.parametrize(
    "what, text, says",
    [
        ("partly read", "4 5\n0 0 0\n1 0 1\n", "only 2 of 20 nodes read: the text ends there"),
        ("cut short", gzip.compress(b"2 2\n0 0 0\n1 0 0\n0 1 0\n1 1 4.0625\n")[:34], "gzip data cut short"),
        ("not regular", "3 2 0 0 0 1 0 1 2.5 0 2 0 1 3 1 1 4 2.5 1 5\n", "is off the regular grid"),
    ],
)
def test_warnings_as_the_programs_say_them(tmp_path, capfd, what, text, says):
    path = tmp_path / "g"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gridtools.load(path)
    assert [w.category for w in caught] == [gridtools.GridWarning]
    assert str(caught[0].message).startswith(f"{path}: ") and says in str(caught[0].message)
    assert capfd.readouterr() == ("", "")  # nothing of the module's own on stdout or stderr
    with warnings.catch_warnings():
        warnings.simplefilter("error", gridtools.GridWarning)
        with pytest.raises(gridtools.GridWarning):
            gridtools.load(path)


def test_help_says_what_each_does():
    assert "bit for bit" in gridtools.Grid.sample.__doc__
    assert "OSError" in gridtools.load.__doc__
    assert "load(path)" in gridtools.__doc__ and "ESRI ASCII grids and rasters" in gridtools.__doc__


CTRL_C = r"""
import os, signal, sys, threading, time
import gridtools

read_end, write_end = os.pipe()
stop = threading.Event()


# A zstd frame of raw blocks of at most 128 KB, its content size told.
def zstd_frame(text):
    frame = (0xFD2FB528).to_bytes(4, "little") + bytes([0xC0, 7 << 3]) + len(text).to_bytes(8, "little")
    for at in range(0, len(text), 1 << 17):
        block = text[at:at + (1 << 17)]
        last = at + len(block) == len(text)
        frame += (len(block) << 3 | last).to_bytes(3, "little") + block
    return frame


def write():
    with os.fdopen(write_end, "wb") as f:
        try:
            text = b"20000 20000\n" + b"0 0 0\n" * 100000
            if sys.argv[1] == "frames":
                # Decoded several at once where the cores allow, then silence.
                text = b"".join(zstd_frame(text[at:at + 150003]) for at in range(0, len(text), 150003))
            f.write(text)
            f.flush()
            while not stop.is_set():
                if sys.argv[1] == "endless":
                    f.write(b"0 0 0\n" * 100000)
                else:
                    time.sleep(0.05)
        except BrokenPipeError:
            pass


thread = threading.Thread(target=write)
thread.start()
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    gridtools.load(f"/dev/fd/{read_end}")
    print("loaded")
except KeyboardInterrupt:
    print("interrupted")
stop.set()
os.close(read_end)
thread.join()
"""


@pytest.mark.parametrize("cores", ["one", "all"])
@pytest.mark.parametrize("writer", ["silent", "endless", "frames"])
def test_ctrl_c_ends_a_load_from_a_pipe(writer, cores):
    """The writer sends a header and some records (plain, or in zstd
    frames), then waits, or sends records for ever; SIGINT, as Ctrl-C sends it, ends the load with
    KeyboardInterrupt. The load runs in a process of its own, whose time
    bound fails the test if it hangs."""
    one = None if cores == "all" else lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    out = subprocess.run([sys.executable, "-c", CTRL_C, writer], capture_output=True, text=True,
                         timeout=30, preexec_fn=one, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout == "interrupted\n", out.stderr


@pytest.mark.parametrize(
    "loader, text, says",
    [
        (gridtools.load, "X Y Z\n0 1 5\n1 1 6\n0 0 3\n1 0 4\n",
         "it starts as a headerless x y z file does, which gridtools.load_xyz reads$"),
        (gridtools.load_xyz, "2 2\n0 1 5\n1 1 6\n0 0 3\n1 0 4\n",
         "as a grid file with a header does: gridtools.load reads it$"),
    ],
)
def test_a_refusal_says_how_the_module_reads_such_a_file(tmp_path, loader, text, says):
    path = tmp_path / "g.txt"
    path.write_text(text)
    with pytest.raises(ValueError, match=says):
        loader(path)


def test_from_arrays_holds_a_grid_on_axes_as_its_axes():
    z = np.arange(12.0).reshape(3, 4)
    x, y = np.meshgrid(np.arange(4) * 0.5, 10 - np.arange(3) * 2.0)
    on_axes = [
        gridtools.Grid.from_arrays(z, 0.0, 0.5, 10.0, -2.0),
        gridtools.Grid.from_arrays(z, x=x, y=y),
        gridtools.Grid.from_arrays(z, x=x[0], y=y[:, 0]),
        gridtools.Grid.from_arrays(z, transform=(-0.25, 0.5, 0, 11.0, 0, -2.0)),
    ]
    x_off = x.copy()
    x_off[2, 3] = np.nextafter(x_off[2, 3], 9)  # its last bit alone
    whole = gridtools.Grid.from_arrays(z, x=x_off, y=y)
    px, py = np.linspace(-0.5, 2, 23), np.linspace(5, 11, 23)
    for grid in on_axes:
        assert grid.x.strides[0] == 0 and grid.y.strides[1] == 0
        assert same_bits(grid.x, x) and same_bits(grid.y, y) and same_bits(grid.z, z)
        assert grid == on_axes[0] and same_bits(grid.sample(px, py), on_axes[0].sample(px, py))
    assert whole.x.strides[0] != 0 and same_bits(whole.x, x_off)
    # The lookup takes the columns' x from the first row: the same answers.
    assert same_bits(whole.sample(px, py), on_axes[0].sample(px, py))
