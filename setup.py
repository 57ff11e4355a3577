"""The compiled part of gridtools, built by the project's own CMake build.

pyproject.toml holds the package's description; this adds the one step
setuptools cannot take by itself: CMake configures a build of the module
for the Python running this, builds its target, and the module it makes is
put where setuptools packs the package.
"""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

top = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(top), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            "-DBUILD_TESTING=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        try:  # the pybind11 package of this Python, where it has one
            import pybind11

            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_gridtools",
                        "-j", str(os.cpu_count() or 1)], check=True)
        made = next((build / "python" / "gridtools").glob("_gridtools*"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(made, target)


setup(
    ext_modules=[Extension("gridtools._gridtools", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Beside the CMake build in build/, not in it.
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
)
