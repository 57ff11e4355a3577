"""Grids of samples of a surface z = f(x, y): grid files, ESRI ASCII grids and rasters.

The readers and the bilinear lookup of gridprobe and gridsample, for numpy:

    >>> import gridtools
    >>> grid = gridtools.load("examples/data.txt")
    >>> grid.z.shape
    (5, 4)
    >>> float(grid.sample(2, 3.5))
    37.0

load(path) reads a single-surface file ("n_x n_y", then "x y z" records)
or an ESRI ASCII grid, plain or compressed with gzip, zstd or xz, or a
raster GDAL reads (GeoTIFF and others, where reads_rasters), into a Grid
whose x, y and z are views of shape (ny, nx) on its nodes (numpy.asarray
of a Grid is its z); Grid.from_arrays(z, x0, dx, y0, dy) makes one of
arrays held already, transform= placing them as GDAL's geotransform does;
load_bands(path) every band of a raster, a Grid each; load_xyz(path) reads a headerless
"x y z" file as GDAL's XYZ driver writes it; load_pair(path) reads a
surface-pair file into four float32 arrays (x, y, z1, z2). Grid.sample(x, y)
gives z at any points, bit for bit as gridsample does: gridprobe's lookup
inside the rectangle of the first and last nodes, nan outside it.

A file that cannot be opened raises OSError, one the readers refuse
ValueError; what the programs say on standard error about a file they accept
comes as a GridWarning, so that

    warnings.simplefilter("error", gridtools.GridWarning)

makes loading strict. gridtools.dask samples point sets larger than one
machine on a Dask cluster.
"""

from ._gridtools import Grid, GridWarning, __version__, load, load_bands, load_pair, load_xyz, reads_rasters

__all__ = ["Grid", "GridWarning", "__version__", "load", "load_bands", "load_pair", "load_xyz", "reads_rasters"]
