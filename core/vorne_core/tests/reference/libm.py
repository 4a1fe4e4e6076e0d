"""The C maths library, bound once through ctypes for every reference.

A reference agrees bit for bit with the native build only if it calls the same
transcendentals the native code calls: Python's math module may round
differently and never offers sincos. fmin/fmax come from here too, for C's NaN
handling. sqrt is bound for completeness; math.sqrt is correctly rounded and
equals it.
"""

import ctypes
from typing import Tuple

_libm = ctypes.CDLL("libm.so.6")


def _bind(name: str, nargs: int):
    fn = getattr(_libm, name)
    fn.restype = ctypes.c_double
    fn.argtypes = [ctypes.c_double] * nargs
    return fn


c_sin = _bind("sin", 1)
c_cos = _bind("cos", 1)
c_tan = _bind("tan", 1)
c_atan = _bind("atan", 1)
c_atan2 = _bind("atan2", 2)
c_tanh = _bind("tanh", 1)
c_hypot = _bind("hypot", 2)
c_pow = _bind("pow", 2)
c_sqrt = _bind("sqrt", 1)
c_fmin = _bind("fmin", 2)
c_fmax = _bind("fmax", 2)

_c_sincos = _libm.sincos
_c_sincos.restype = None
_c_sincos.argtypes = [
    ctypes.c_double,
    ctypes.POINTER(ctypes.c_double),
    ctypes.POINTER(ctypes.c_double),
]


def c_sincos(x: float) -> Tuple[float, float]:
    """(sin x, cos x) from one call of the C library's sincos.

    A native compiler usually merges a sin and a cos of the same argument into
    this call; on the GNU C library the pair equals separate sin and cos calls.
    """
    s = ctypes.c_double()
    c = ctypes.c_double()
    _c_sincos(x, ctypes.byref(s), ctypes.byref(c))
    return s.value, c.value
