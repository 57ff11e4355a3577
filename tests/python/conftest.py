"""The built module and programs the Python tests use: the build folder's
python/ comes first on sys.path, GRIDSAMPLE names the built gridsample."""
import os
import pathlib
import sys

build = pathlib.Path(os.environ.get("GRIDTOOLS_BUILD", pathlib.Path(__file__).parents[2] / "build"))
sys.path.insert(0, str(build / "python"))
