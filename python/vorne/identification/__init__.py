"""Parameter identification: turn driving logs into a car.

``identify(logs, tier, params, fit)`` fits the named parameters by multiple
shooting (``vorne.identification.shooting``) with SciPy's bounded least squares
(``vorne.identification.fit``); logs are ``DrivingLog`` objects or CSV files
(``vorne.identification.log``), and ``ShootingOptions`` says how they are put on the
model's grid and cut into windows. Needs SciPy (``pip install vorne[identify]``).
"""

from vorne.identification.fit import NotIdentifiable
from vorne.identification.log import DEFAULT_MEASURED, DrivingLog, read_log_csv, resample
from vorne.identification.options import ShootingOptions
from vorne.identification.parameters import fittable_names
from vorne.identification.result import FittedParameter, IdentifyResult
from vorne.identification.run import FitFailed, identify, prediction_error
from vorne.identification.shooting import DEFAULT_SIGMA

__all__ = [
    "DEFAULT_MEASURED",
    "DEFAULT_SIGMA",
    "DrivingLog",
    "FitFailed",
    "FittedParameter",
    "IdentifyResult",
    "NotIdentifiable",
    "ShootingOptions",
    "fittable_names",
    "identify",
    "prediction_error",
    "read_log_csv",
    "resample",
]
