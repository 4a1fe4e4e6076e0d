"""Car directories: ``load_car``, ``save_car`` and the cars bundled with the package.

A car directory holds one ``car.toml`` (layout in ``vorne.car_layout``). The
bundled cars live in this package's ``cars/<name>/car.toml``.
"""

from __future__ import annotations

import os
import sys
from importlib import resources
from pathlib import Path
from typing import TYPE_CHECKING, List, Optional, Union

import _vorne

from vorne import car_toml
from vorne.replaced_file import replacing

if TYPE_CHECKING:
    if sys.version_info >= (3, 11):
        from importlib.resources.abc import Traversable
    else:
        from importlib.abc import Traversable

PathLike = Union[str, "os.PathLike[str]"]

CAR_FILE = "car.toml"


def _bundled_root() -> "Traversable":
    return resources.files("vorne").joinpath("cars")


def bundled_cars() -> List[str]:
    """Names of the cars bundled with the package, sorted; ``"default"`` is one of them."""
    root = _bundled_root()
    return sorted(entry.name for entry in root.iterdir() if entry.joinpath(CAR_FILE).is_file())


def load_car(path_or_name: PathLike) -> _vorne.VehicleParams:
    """The parameter set of a car directory, or of a bundled car by name.

    A ``str`` that names a bundled car (``vorne.bundled_cars()``) loads that
    car; anything else is a path to a car directory or to its ``car.toml``.
    Missing keys take the ``VehicleParams`` defaults. An unknown key, a wrong
    type, an enumerator name that does not exist, a non-finite number, or a set
    ``validate`` refuses raises ``ValueError`` naming the file and the key (or
    the reason).
    """
    if isinstance(path_or_name, str) and path_or_name in bundled_cars():
        source = _bundled_root().joinpath(path_or_name, CAR_FILE)
        return car_toml.loads(source.read_text(encoding="utf-8"), str(source))
    path = Path(path_or_name)
    file = path / CAR_FILE if path.is_dir() else path
    if not file.is_file():
        raise FileNotFoundError(
            f"{path}: no car directory or {CAR_FILE} there, and not a bundled car "
            f"({', '.join(bundled_cars())})"
        )
    return car_toml.loads(file.read_text(encoding="utf-8"), str(file))


def save_car(
    params: _vorne.VehicleParams, directory: PathLike, *, description: Optional[str] = None
) -> Path:
    """Write ``params`` to ``directory/car.toml`` (creating the directory); returns the file.

    ``load_car`` reads back every field bit for bit. A parameter set that
    ``validate`` refuses raises ``ValueError`` and writes nothing; the file
    is replaced whole, never left half-written. ``description`` becomes a
    comment at the top.
    """
    if not isinstance(params, _vorne.VehicleParams):
        raise TypeError(f"save_car needs a VehicleParams, got {type(params).__name__}")
    reason = params.validate()
    if reason is not None:
        raise ValueError(f"save_car: the parameters are not physically possible: {reason}")
    text = car_toml.dumps(params, description)
    folder = Path(directory)
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / CAR_FILE
    with replacing(target) as partial:
        partial.write_text(text, encoding="utf-8")
    return target
