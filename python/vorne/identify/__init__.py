"""Parameter identification: turn driving logs into a car.

``identify(logs, tier, params, fit)`` fits the named parameters by multiple
shooting (``vorne.identify.shooting``) with SciPy's bounded least squares
(``vorne.identify.fit``); logs are ``DrivingLog`` objects or CSV files
(``vorne.identify.log``). Needs SciPy (``pip install vorne[identify]``).
"""

from vorne.identify.fit import NotIdentifiable
from vorne.identify.log import DEFAULT_MEASURED, DrivingLog, read_log_csv, resample
from vorne.identify.parameters import fittable_names
from vorne.identify.result import FittedParameter, IdentifyResult
from vorne.identify.run import identify, prediction_error
from vorne.identify.shooting import DEFAULT_SIGMA

__all__ = [
    "DEFAULT_MEASURED",
    "DEFAULT_SIGMA",
    "DrivingLog",
    "FittedParameter",
    "IdentifyResult",
    "NotIdentifiable",
    "fittable_names",
    "identify",
    "prediction_error",
    "read_log_csv",
    "resample",
]
