"""gridtools.dask on one machine: a LocalCluster of two worker processes
samples the 4 x 5 sample grid at 4 million points made on the workers, and
the answer is that of one process, bit for bit.

On a real cluster, start "dask scheduler" on one host and
"dask worker tcp://HOST:8786" on the others, and connect with
distributed.Client("tcp://HOST:8786") in place of the LocalCluster; the grid
is then a path every worker can read, or a gridtools.Grid sent from here.
"""
import os

import dask.array as da
import distributed
import numpy

import gridtools
import gridtools.dask

if __name__ == "__main__":
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data.txt")
    with distributed.LocalCluster(
        n_workers=2, processes=True, host="127.0.0.1", dashboard_address=None
    ) as cluster, distributed.Client(cluster):
        x = da.random.RandomState(1).uniform(0, 4, size=4_000_000, chunks=500_000)
        y = da.random.RandomState(2).uniform(0, 5, size=4_000_000, chunks=500_000)
        z = gridtools.dask.sample(path, x, y).compute()
        one = gridtools.load(path).sample(x.compute(), y.compute())
        print("%d points in %d chunks, %d outside the grid" % (z.size, x.numblocks[0], numpy.isnan(z).sum()))
        print("the same as one process:", numpy.array_equal(z, one, equal_nan=True))
