"""Optional dependencies: which extra brings each, and one line when it is missing.

The core needs numpy and tqdm alone; everything else comes with an optional
group of the package (``pip install "vorne[identify]"``). A feature imports its
optional modules through ``require``, which turns a missing one into
``MissingExtra``: an ``ImportError`` whose text is one line naming the extra to
install, and which the command line prints as it is (exit status 2).
"""

from __future__ import annotations

import importlib
from types import ModuleType
from typing import Optional

# Top-level module -> (the distribution's name, the extra that installs it).
EXTRA_OF_MODULE = {
    "scipy": ("SciPy", "identify"),
    "pyarrow": ("pyarrow", "sweep"),
    "matplotlib": ("matplotlib", "plot"),
    "ray": ("Ray", "ray"),
    "dask": ("Dask", "dask"),
    "distributed": ("Dask's distributed", "dask"),
    "gymnasium": ("Gymnasium", "race"),
    "pettingzoo": ("PettingZoo", "race"),
    "PIL": ("Pillow", "race"),
    "yaml": ("PyYAML", "maps"),
    "skimage": ("scikit-image", "maps"),
    "rosbags": ("rosbags", "ros"),
    "mcap": ("mcap", "ros"),
    "mcap_ros2": ("mcap-ros2-support", "ros"),
    "foxglove": ("foxglove-sdk", "ros"),
    "cryptography": ("cryptography", "sign"),
}


class MissingExtra(ImportError):
    """An optional dependency is not installed; ``str()`` says which extra brings it."""

    def __init__(self, message: str, extra: str, module: str) -> None:
        super().__init__(message, name=module)
        self.extra = extra


def missing_message(module: str, purpose: str) -> Optional[str]:
    """The one line for a missing top-level ``module``, or None if no extra brings it."""
    known = EXTRA_OF_MODULE.get(module.split(".")[0])
    if known is None:
        return None
    package, extra = known
    return f'{purpose} needs {package}, which is not installed: pip install "vorne[{extra}]"'


def require(module: str, purpose: str) -> ModuleType:
    """Import ``module`` or raise ``MissingExtra`` naming the extra (``purpose``: what needs it)."""
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as error:
        top = (error.name or module).split(".")[0]
        message = missing_message(top, purpose)
        if message is None or top != module.split(".")[0]:
            raise
        raise MissingExtra(message, EXTRA_OF_MODULE[top][1], top) from None
