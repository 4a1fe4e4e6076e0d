"""Writes _vorne.pyi beside the _vorne module built in FOLDER, with pybind11-stubgen.

    python generate_stubs.py FOLDER

The folder goes first on the module path here, not through PYTHONPATH, which
an isolated pip build uses to reach its own build requirements.
"""

import runpy
import sys

folder = sys.argv[1]
sys.path.insert(0, folder)
sys.argv = ["pybind11-stubgen", "_vorne", "-o", folder]
runpy.run_module("pybind11_stubgen", run_name="__main__", alter_sys=True)
