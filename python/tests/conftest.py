"""Fixtures of the vorne package tests."""

import random

import pytest


@pytest.fixture
def rng():
    return random.Random(20260801)
