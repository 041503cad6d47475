"""Builds and installs the korvan Python package.

    /usr/bin/python3 -m pip install --no-build-isolation --no-index .

The native module is the CMake target korvan_python, built for the
interpreter that runs this file; nothing is downloaded (pybind11, NumPy and
SciPy come from the system, for instance Debian's pybind11-dev,
python3-numpy and python3-scipy). KORVAN_JOBS sets the build's parallel jobs.
"""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        subprocess.check_call(
            [
                "cmake", "-S", str(ROOT), "-B", str(build),
                "-DCMAKE_BUILD_TYPE=Release", "-DKORVAN_PYTHON=ON",
                "-DKORVAN_TESTS=OFF", "-DKORVAN_BENCH=OFF",
                "-DPython_EXECUTABLE=" + sys.executable,
            ]
        )
        jobs = os.environ.get("KORVAN_JOBS", str(min(os.cpu_count() or 2, 6)))
        subprocess.check_call(["cmake", "--build", str(build), "--target", "korvan_python", "-j", jobs])
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build / "python" / "korvan" / target.name, target)


setup(
    name="korvan",
    version="1.0",
    description="Learning to rank from logged clicks (propensity-weighted structural SVM)",
    packages=["korvan"],
    package_dir={"": "python"},
    package_data={"korvan": ["py.typed", "*.pyi"]},
    ext_modules=[CMakeExtension("korvan._core")],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-pip"}},
    python_requires=">=3.8",
    install_requires=["numpy", "scipy"],
    zip_safe=False,
)
