"""The lookup on a Dask cluster, for point sets larger than one machine.

Importing this module imports Dask; ``import gridtools`` alone does not.

    >>> import dask.array as da, gridtools, gridtools.dask
    >>> x = da.random.uniform(0, 3, size=4_000_000, chunks=250_000)
    >>> y = da.random.uniform(0, 4, size=4_000_000, chunks=250_000)
    >>> z = gridtools.dask.sample("examples/data.txt", x, y)

Each chunk of z is computed by Grid.sample on a worker, bit for bit as one
process gives it. The grid is either a path, which each worker loads once
and keeps for later chunks (again where the file's size or modification time
has changed), or a Grid, which is sent to each worker once while it lives,
not with every chunk nor every computation. What loading a path says (a
grid partly read, not regular) comes to the client as GridWarnings when
sample or sample_frame is called, as gridtools.load would warn. Dask computes again elsewhere whatever a worker that dies held.
"""

import os
import warnings
import weakref

import dask
import dask.array
import dask.base
import numpy

import gridtools

# A worker's grids by path, each with the size and modification time it was
# read at and the warnings its load gave.
_loaded = {}


def _where():
    """The worker this runs on, as an error names it."""
    try:
        from distributed import get_worker

        return "worker " + get_worker().address
    except (ImportError, ValueError):
        return "process " + str(os.getpid())


def _loaded_grid(grid, nodata=None):
    """The path's Grid, loaded once (with each nodata asked for), and what
    its load warned of, which the worker does not warn of itself: the client
    does."""
    try:
        st = os.stat(grid)
        stamp = (st.st_size, st.st_mtime_ns)
        held = _loaded.get((grid, nodata))
        if held is None or held[0] != stamp:
            _loaded[(grid, nodata)] = held = (stamp, *gridtools._gridtools._load_quietly(grid, nodata))
        return held[1], held[2]
    except OSError as e:
        raise OSError(e.errno, f"{e.strerror} (on {_where()})", e.filename) from None


def _grid(grid, nodata=None):
    """The Grid a task samples: the one given, or the path's, loaded once."""
    return grid if isinstance(grid, gridtools.Grid) else _loaded_grid(grid, nodata)[0]


def _load_warnings(grid, nodata):
    return _loaded_grid(grid, nodata)[1]


def _warn_of_load(grid, nodata):
    """Warns, here on the client, of what loading the path says, as
    gridtools.load would: the load is done (and kept) on a worker, and its
    warnings come back here as GridWarnings, which this process's filters
    decide on. A Grid was warned of where it was loaded."""
    if isinstance(grid, gridtools.Grid):
        if nodata is not None:
            raise ValueError("nodata goes with a path: load a Grid with gridtools.load(path, nodata=...)")
        return
    path = os.fsdecode(grid)
    key = "gridtools-load-warnings-" + dask.base.tokenize(path, _stamp(grid), nodata)
    task = dask.delayed(_load_warnings, pure=True)(path, nodata, dask_key_name=key)
    for line in dask.compute(task)[0]:
        warnings.warn(line, gridtools.GridWarning, stacklevel=3)


def _sample_block(grid, nodata, how, x, y):
    return _grid(grid, nodata).sample(x, y, **how)


# Each Grid sent to a distributed cluster, by the client that sent it: the
# copies on the workers, kept while the Grid lives, for every later sample.
_sent = weakref.WeakKeyDictionary()


def _argument(grid):
    """A path as it is, which is small. A Grid is sent to every worker of
    the distributed client there is, once while it lives (it does not
    change), or else made one piece of the graph."""
    if not isinstance(grid, gridtools.Grid):
        return os.fsdecode(grid)
    try:
        from distributed import default_client

        client = default_client()
    except (ImportError, ValueError):
        return dask.delayed(grid, pure=True)
    sent = _sent.setdefault(grid, {})
    future = sent.get(client.id)
    if future is None or future.status != "finished":
        sent[client.id] = future = client.scatter(grid, broadcast=True, hash=False)
    return future


def _stamp(grid):
    """The size and modification time of a path, as this process sees them:
    part of the tasks' names (_token), so that results of a file since
    changed are not taken for its results now."""
    if isinstance(grid, gridtools.Grid):
        return None
    try:
        st = os.stat(grid)
        return (st.st_size, st.st_mtime_ns)
    except OSError:
        return None


def _token(what, grid):
    """The start of the tasks' names: what they do, and the path's stamp."""
    return f"gridtools-{what}-" + dask.base.tokenize(_stamp(grid))


def _how(method, fill_value, to_edge, crs):
    """Grid.sample's keywords, the method's checked here before any task is
    made."""
    how = {"method": method, "fill_value": fill_value, "to_edge": to_edge}
    gridtools.Grid.from_arrays(numpy.zeros((2, 2)), 0, 1, 0, 1).sample(0, 0, **how)
    if crs is not None:
        how["crs"] = crs
    return how


def sample(grid, x, y, nodata=None, method="bilinear", fill_value=numpy.nan, to_edge=False, crs=None):
    """z at the points of the Dask arrays x and y, of one shape and chunking.

    Returns a Dask array of float64 of that shape and chunking, each chunk
    computed by Grid.sample on a worker, with method, fill_value, to_edge
    and crs (the points' coordinate system) as Grid.sample takes them. grid is a path (str, bytes or os.PathLike),
    which each worker loads once, with nodata as gridtools.load takes it,
    or a gridtools.Grid.
    """
    how = _how(method, fill_value, to_edge, crs)
    x = dask.array.asarray(x)
    y = dask.array.asarray(y)
    if x.shape != y.shape or x.chunks != y.chunks:
        raise ValueError("x and y must have one shape and one chunking")
    _warn_of_load(grid, nodata)
    argument = _argument(grid)
    return dask.array.map_blocks(
        _sample_block,
        argument,
        nodata,
        how,
        x,
        y,
        name=_token("sample", grid) + "-" + dask.base.tokenize(argument, nodata, how, x, y),
        dtype=numpy.float64,
        meta=numpy.array((), numpy.float64),
    )


def _sample_partition(part, grid, nodata, how, x, y, z):
    return part.assign(**{z: _grid(grid, nodata).sample(part[x].to_numpy(), part[y].to_numpy(), **how)})


# Rows of a pandas frame a partition takes, where sample_frame splits one.
_rows_a_partition = 1_000_000


def _dask_frame(frame):
    """frame as a Dask DataFrame: a pandas one split in order into
    partitions of _rows_a_partition rows."""
    import dask.dataframe

    if isinstance(frame, dask.dataframe.DataFrame):
        return frame
    try:
        import pandas
    except ImportError:
        pandas = None
    if pandas is not None and isinstance(frame, pandas.DataFrame):
        parts = max(1, -(-len(frame) // _rows_a_partition))
        return dask.dataframe.from_pandas(frame, npartitions=parts, sort=False)
    raise TypeError(f"sample_frame takes a Dask or pandas DataFrame, not {type(frame).__name__}")


def sample_frame(grid, frame, x="x", y="y", z="z", nodata=None, method="bilinear", fill_value=numpy.nan,
                 to_edge=False, crs=None):
    """The Dask DataFrame frame with the column z added: z at its columns x
    and y, as sample gives it (method, fill_value, to_edge and crs as
    there). Every other column and the partitions' order are kept. A pandas
    DataFrame is taken as a Dask one of partitions of a million rows, in its
    order."""
    frame = _dask_frame(frame)
    how = _how(method, fill_value, to_edge, crs)
    meta = frame._meta.assign(**{z: numpy.array((), numpy.float64)})
    _warn_of_load(grid, nodata)
    return frame.map_partitions(
        _sample_partition, _argument(grid), nodata, how, x, y, z, meta=meta, token=_token("sample-frame", grid)
    )
