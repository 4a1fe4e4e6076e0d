"""Fixtures of the vorne package tests."""

import pathlib
import random
import sys

# The tiers and their contract rows, shared with the module's tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "support"))

import pytest
from interruptible import restore_interrupts

restore_interrupts()


@pytest.fixture
def rng():
    return random.Random(20260801)
