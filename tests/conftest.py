import os
import pathlib
import sys

import pytest

# The tiers and their contract rows, shared with python/tests.
sys.path.insert(0, str(pathlib.Path(__file__).parent / "support"))

from interruptible import restore_interrupts  # noqa: E402

restore_interrupts()


@pytest.fixture(scope="session")
def probe():
    """A companion module whose functions throw native exception types."""
    path = os.environ.get("VORNE_PROBE_DIR")
    if not path:
        pytest.fail("VORNE_PROBE_DIR is not set; run the tests through scripts/test.sh")
    import _vorne  # noqa: F401  (registers the exception translator first)

    sys.path.insert(0, path)
    try:
        import _vorne_probe
    finally:
        sys.path.remove(path)
    return _vorne_probe
