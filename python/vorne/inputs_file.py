"""Input logs on disk: ``save_inputs`` and ``load_inputs``.

Two formats, chosen by the file name:

- ``*.npy``: NumPy's own array file, float64 of shape (steps, agents, 2).
- anything else: CSV with the header ``step,agent,steer_cmd,accel_cmd`` and one
  row per step and agent, step-major (the order ``Simulation.input_log``
  uses). Numbers are written with Python's ``repr``, the shortest text that
  reads back to the same double, so a spreadsheet or any CSV reader can open
  it and the round trip is exact.

Either way ``load_inputs(path)`` returns exactly the array that was saved,
except that a CSV file of no rows cannot say how many agents it had: it reads
back as shape (0, 0, 2).
"""

from __future__ import annotations

import csv
import os
from pathlib import Path
from typing import Union

import numpy as np
import numpy.typing as npt

from vorne.arrays import FloatArray
from vorne.csv_rows import CsvProblem, read_rows
from vorne.replaced_file import replacing

PathLike = Union[str, "os.PathLike[str]"]

CSV_HEADER = ("step", "agent", "steer_cmd", "accel_cmd")


def _check_inputs(array: npt.ArrayLike) -> FloatArray:
    values = np.asarray(array)
    if values.ndim != 3 or values.shape[2] != 2:
        raise ValueError(f"inputs need shape (steps, agents, 2), got {values.shape}")
    if not (np.issubdtype(values.dtype, np.floating) or np.issubdtype(values.dtype, np.integer)):
        raise ValueError(f"inputs need numbers, got dtype {values.dtype}")
    return values.astype(np.float64)


def save_inputs(path: PathLike, array: npt.ArrayLike) -> None:
    """Write a (steps, agents, 2) input array to ``path`` (``.npy``, else CSV).

    The file appears whole or not at all: it is written beside its target and
    moved into place, so an interrupted save leaves any earlier file intact.
    """
    values = _check_inputs(array)
    target = Path(path)
    with replacing(target) as partial:
        if target.suffix.lower() == ".npy":
            with open(partial, "wb") as stream:
                np.save(stream, values, allow_pickle=False)
        else:
            with open(partial, "w", newline="", encoding="utf-8") as stream:
                writer = csv.writer(stream, lineterminator="\n")
                writer.writerow(CSV_HEADER)
                steps, agents, _ = values.shape
                for step in range(steps):
                    for agent in range(agents):
                        steer, accel = values[step, agent]
                        writer.writerow((step, agent, repr(float(steer)), repr(float(accel))))


def load_inputs(path: PathLike) -> FloatArray:
    """Read an input file written by ``save_inputs``: float64 of shape (steps, agents, 2).

    A malformed file raises ``ValueError`` naming the file and the line.
    """
    source = Path(path)
    if source.suffix.lower() == ".npy":
        try:
            values = np.load(source, allow_pickle=False)
        except ValueError as error:
            raise ValueError(f"{source}: not an input array file: {error}") from None
        if values.ndim != 3 or values.shape[2] != 2 or values.dtype != np.float64:
            raise ValueError(
                f"{source}: expected float64 of shape (steps, agents, 2), "
                f"got {values.dtype} of shape {values.shape}"
            )
        return np.asarray(values, dtype=np.float64)
    try:
        rows = read_rows(source)
    except CsvProblem as error:
        where = f"line {error.line}: " if error.line else ""
        raise ValueError(f"{source}: {where}{error.problem}") from None
    if not rows or tuple(rows[0]) != CSV_HEADER:
        raise ValueError(f"{source}: line 1: expected the header {','.join(CSV_HEADER)}")
    body = rows[1:]
    agents = 0
    for row in body:
        if len(row) == 4 and row[0] == "0":
            agents += 1
        else:
            break
    if body and (agents == 0 or len(body) % agents != 0):
        raise ValueError(f"{source}: the rows do not form whole steps of the agents in step 0")
    values = np.empty((len(body) // max(agents, 1), agents, 2), dtype=np.float64)
    for index, row in enumerate(body):
        line = index + 2
        step, agent = divmod(index, agents)
        if len(row) != 4:
            raise ValueError(f"{source}: line {line}: expected 4 fields, got {len(row)}")
        if row[0] != str(step) or row[1] != str(agent):
            raise ValueError(
                f"{source}: line {line}: expected step {step}, agent {agent}, got {row[0]}, "
                f"{row[1]}"
            )
        try:
            values[step, agent] = (float(row[2]), float(row[3]))
        except ValueError:
            raise ValueError(
                f"{source}: line {line}: not a number: {row[2]!r} or {row[3]!r}"
            ) from None
    return values
