"""gridtools.dask on a LocalCluster of worker processes on the loopback address:
the same z as Grid.sample in one process, bit for bit, whatever happens to a
worker."""
import os
import pathlib
import signal
import time
import warnings

import numpy as np
import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import pandas as pd  # noqa: E402

import gridtools  # noqa: E402
import gridtools.dask  # noqa: E402

EXAMPLE = str(pathlib.Path(__file__).parents[2] / "examples/data.txt")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=3, threads_per_worker=2, processes=True, host="127.0.0.1", dashboard_address=None
    )
    with cluster, distributed.Client(cluster) as c:
        yield c


def points(n=4_000_000, chunks=250_000):
    """Points around the sample grid, generated on the workers, 16 chunks."""
    x = da.random.RandomState(11).uniform(-0.5, 3.5, size=n, chunks=chunks)
    y = da.random.RandomState(12).uniform(-0.5, 4.5, size=n, chunks=chunks)
    return x, y


def same(a, b):
    return np.array_equal(a, b, equal_nan=True)


@pytest.mark.parametrize("given", ["path", "ESRI ASCII path", "Grid"])
def test_chunks_are_sampled_as_in_one_process(client, given):
    x, y = points()
    path = EXAMPLE.replace(".txt", ".asc") if given == "ESRI ASCII path" else EXAMPLE
    grid = gridtools.load(path)
    z = gridtools.dask.sample(grid if given == "Grid" else path, x, y)
    assert z.chunks == x.chunks and z.dtype == np.float64
    assert same(z.compute(), grid.sample(x.compute(), y.compute()))


def test_a_grid_is_sent_to_each_worker_once(client):
    x, y = points()
    grid = gridtools.load(EXAMPLE)
    before = set(client.who_has())
    # The active memory manager drops, every 2 s, copies that no waiting task
    # needs; it is paused so that the copies the scatter placed stay to be
    # counted.
    client.amm.stop()
    try:
        for _ in range(2):
            z = gridtools.dask.sample(grid, x, y)
            # The chunks' tasks refer to the copy every worker holds; none
            # carries the grid itself.
            assert not any(isinstance(v, gridtools.Grid) for v in dict(z.__dask_graph__()).values())
            assert same(z.compute(), grid.sample(x.compute(), y.compute()))
        sent = set(client.who_has()) - before
        assert len(sent) == 1  # once, for both computations
        assert len(client.who_has()[sent.pop()]) == 3  # on each of the three workers
    finally:
        client.amm.start()


@pytest.mark.parametrize("as_dask", [True, False])
def test_a_dataframe_keeps_its_columns_and_order(client, as_dask, monkeypatch):
    # An index out of order, which a pandas frame keeps as it is split.
    frame = pd.DataFrame(
        {"id": list("abcdef"), "x": [0, 1, 2, 3.5, 2, 0], "y": [0, 1, 3.5, 1, 4, 4]}, index=[5, 3, 4, 0, 1, 2]
    )
    monkeypatch.setattr(gridtools.dask, "_rows_a_partition", 4)
    given = dd.from_pandas(frame, npartitions=3, sort=False) if as_dask else frame
    got = gridtools.dask.sample_frame(EXAMPLE, given).compute()
    assert list(got.columns) == ["id", "x", "y", "z"]
    assert got["id"].tolist() == list("abcdef")
    assert same(got["z"].to_numpy(), np.array([0, 11, 37, np.nan, 42, 40]))


def test_a_frame_of_another_kind_is_refused(client):
    with pytest.raises(TypeError, match="takes a Dask or pandas DataFrame, not dict"):
        gridtools.dask.sample_frame(EXAMPLE, {"x": [0], "y": [0]})


def slowly(block):
    time.sleep(0.4)
    return block


def test_a_worker_killed_mid_computation_costs_only_its_chunks(client):
    x, y = points()
    want = gridtools.load(EXAMPLE).sample(x.compute(), y.compute())
    # 16 chunks of 0.4 s on 6 threads: some done and held, others running.
    future = client.compute(gridtools.dask.sample(EXAMPLE, x, y).map_blocks(slowly))
    time.sleep(0.6)
    assert not future.done()
    pids = client.run(os.getpid)
    os.kill(next(iter(pids.values())), signal.SIGKILL)
    assert same(future.result(timeout=120), want)
    assert client.run(os.getpid) != pids  # the nanny started another in its place


def test_an_unreadable_path_names_the_file_and_the_worker(client, tmp_path):
    x, y = points(40_000, 10_000)
    missing = str(tmp_path / "missing.txt")
    with pytest.raises(OSError, match="on worker tcp://127.0.0.1:") as caught:
        gridtools.dask.sample(missing, x, y).compute()
    assert caught.value.filename == missing


def test_a_changed_file_is_read_again(client, tmp_path):
    path = tmp_path / "g"
    path.write_text("2 2 0 0 1 1 0 1 0 1 1 1 1 1\n")
    x, y = da.from_array(np.full(8, 0.5), chunks=2), da.from_array(np.full(8, 0.5), chunks=2)
    assert gridtools.dask.sample(str(path), x, y).compute().tolist() == [1] * 8
    path.write_text("2 2 0 0 3 1 0 3 0 1 3 1 1 3 \n")  # other heights, another size
    assert gridtools.dask.sample(str(path), x, y).compute().tolist() == [3] * 8


def test_what_a_path_s_load_says_is_warned_on_the_client(client, tmp_path):
    path = tmp_path / "partial"
    path.write_text("4 5\n0 0 0\n1 0 1\n")
    x, y = da.from_array(np.full(8, 0.5), chunks=4), da.from_array(np.full(8, 0.5), chunks=4)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gridtools.dask.sample(str(path), x, y)
    assert [w.category for w in caught] == [gridtools.GridWarning]
    assert str(caught[0].message) == f"{path}: only 2 of 20 nodes read: the text ends there"
    frame = dd.from_pandas(pd.DataFrame({"x": [0.5], "y": [0.5]}), npartitions=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error", gridtools.GridWarning)
        for run in (lambda: gridtools.dask.sample(str(path), x, y), lambda: gridtools.dask.sample_frame(str(path), frame)):
            with pytest.raises(gridtools.GridWarning, match="only 2 of 20 nodes read"):
                run()
        gridtools.dask.sample(EXAMPLE, x, y)  # a whole grid says nothing


def test_methods_on_the_workers(client):
    x, y = points(400_000, 100_000)
    grid = gridtools.load(EXAMPLE)
    for how in ({"method": "nearest"}, {"method": "cubic", "fill_value": -1, "to_edge": True}):
        z = gridtools.dask.sample(EXAMPLE, x, y, **how)
        assert same(z.compute(), grid.sample(x.compute(), y.compute(), **how))
    with pytest.raises(ValueError, match="method must be"):
        gridtools.dask.sample(EXAMPLE, x, y, method="spline")


def test_x_and_y_of_one_shape_but_two_chunkings_are_refused(client):
    x, y = da.from_array(np.zeros(20), chunks=5), da.from_array(np.zeros(20), chunks=10)
    with pytest.raises(ValueError, match="one shape and one chunking"):
        gridtools.dask.sample(EXAMPLE, x, y)


def test_nodata_on_the_workers(client, tmp_path):
    path = tmp_path / "holes"
    path.write_text("2 2\n0 0 1\n1 0 -9999\n0 1 3\n1 1 4\n")
    x, y = da.from_array(np.full(4, 0.5), chunks=2), da.from_array(np.full(4, 0.5), chunks=2)
    assert gridtools.dask.sample(str(path), x, y).compute().tolist() == [-2497.75] * 4
    assert np.isnan(gridtools.dask.sample(str(path), x, y, nodata=-9999).compute()).all()
    with pytest.raises(ValueError, match="nodata goes with a path"):
        gridtools.dask.sample(gridtools.load(path), x, y, nodata=-9999)
