"""The one way the race layer steps cars: ``Cars``, an input array read natively by ``vorne.Batch``.

``vorne.Race``, the single and the vector Gymnasium environments and the
PettingZoo environment all step their cars here. A caller writes each car's
``(steer_cmd, accel_cmd)`` into ``Cars.inputs`` and calls ``step``; the cars of
each tier are advanced by one ``vorne.Batch`` (the same native step as
``VehicleModel.step`` of that car alone), with no Python call per car, and
``states`` (and ``diagnostics``, when asked for) hold the result. Every car's
result is therefore the same bits however the cars are grouped, counted or
threaded.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Sequence

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.arrays import STATE_FIELDS, STATE_SIZE
from vorne.batch import DIAGNOSTICS_DTYPE, Batch

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.intp]

# Columns of the state rows the race layer reads, by their names in STATE_FIELDS.
X, Y, YAW, VX, VY, YAW_RATE, STEER = (
    STATE_FIELDS.index(name)
    for name in ("pos.x", "pos.y", "yaw", "vel_body.x", "vel_body.y", "rates.z", "steer")
)


class Cars:
    """``len(params)`` cars, car ``i`` of tier ``tiers[i]`` with ``params[i]``.

    ``shared=True`` (one tier, one parameter set) builds one model for every car;
    otherwise each car has its own, which ``set_params`` can replace.
    ``diagnostics=True`` keeps each car's ``StepDiagnostics`` of its last step in
    ``diagnostics``, a (n,) array of ``vorne.batch.DIAGNOSTICS_DTYPE``.
    """

    def __init__(
        self,
        tiers: Sequence[_vorne.Tier],
        params: Sequence[_vorne.VehicleParams],
        integrator: _vorne.Integrator = _vorne.Integrator.RK4,
        *,
        shared: bool = False,
        diagnostics: bool = False,
        threads: int = 1,
        math: str = "libm",
    ) -> None:
        n = len(params)
        if len(tiers) != n:
            raise ValueError(f"Cars: {len(tiers)} tiers for {n} parameter sets")
        self.count = n
        self.tiers = list(tiers)
        order: Dict[_vorne.Tier, List[int]] = {}
        for k, tier in enumerate(self.tiers):
            order.setdefault(tier, []).append(k)
        if shared and (len(order) > 1 or any(p is not params[0] for p in params)):
            raise ValueError("Cars: shared needs one tier and one parameter set")
        #: (n, 2) commands of the next step; write into it.
        self.inputs: FloatArray = np.zeros((n, 2))
        self._groups: List[IntArray] = [
            np.array(members, dtype=np.intp) for members in order.values()
        ]
        self._batches: List[Batch] = []
        for tier, members in order.items():
            if shared:
                self._batches.append(
                    Batch(
                        tier,
                        params[0],
                        count=len(members),
                        integrator=integrator,
                        threads=threads,
                        math=math,
                    )
                )
            else:
                self._batches.append(
                    Batch(
                        tier,
                        [params[k] for k in members],
                        integrator=integrator,
                        threads=threads,
                        math=math,
                    )
                )
        self._single = len(self._batches) == 1
        self._group_of = np.zeros(n, dtype=np.intp)
        self._row_in_group = np.zeros(n, dtype=np.intp)
        for g, rows in enumerate(self._groups):
            self._group_of[rows] = g
            self._row_in_group[rows] = np.arange(len(rows))
        self.diagnostics: Optional[npt.NDArray[np.void]] = (
            np.zeros(n, dtype=DIAGNOSTICS_DTYPE) if diagnostics else None
        )
        self._group_diagnostics = (
            [b.new_diagnostics() for b in self._batches] if diagnostics else []
        )
        self._states: FloatArray = (
            self._batches[0].states if self._single else np.zeros((n, STATE_SIZE))
        )
        if not self._single:
            self._gather()

    @property
    def states(self) -> FloatArray:
        """(n, 28) states, ``vorne.STATE_FIELDS`` columns. Read-only to callers: use
        ``set_states`` to move cars."""
        return self._states

    def set_states(self, rows: npt.ArrayLike, states: npt.ArrayLike) -> None:
        """Put cars ``rows`` in ``states`` (one row of 28 each)."""
        idx = np.asarray(rows, dtype=np.intp).reshape(-1)
        values = np.asarray(states, dtype=np.float64).reshape(len(idx), STATE_SIZE)
        if self._single:
            self._states[idx] = values
            return
        for k, row in zip(idx.tolist(), values):
            self._batches[self._group_of[k]].states[self._row_in_group[k]] = row
        self._states[idx] = values

    def set_params(self, row: int, params: _vorne.VehicleParams) -> None:
        """Give car ``row`` a new parameter set (cars built with ``shared=False``)."""
        self._batches[self._group_of[row]].set_params(int(self._row_in_group[row]), params)

    def step(self, dt: float) -> None:
        """One step of every car with its row of ``inputs``."""
        if self._single:
            diag = self.diagnostics if self.diagnostics is not None else None
            self._batches[0].step(self.inputs, dt, 1, diag)
            return
        for g, (rows, batch) in enumerate(zip(self._groups, self._batches)):
            batch.step(
                np.ascontiguousarray(self.inputs[rows]),
                dt,
                1,
                self._group_diagnostics[g] if self.diagnostics is not None else None,
            )
        self._gather()

    def _gather(self) -> None:
        for g, (rows, batch) in enumerate(zip(self._groups, self._batches)):
            self._states[rows] = batch.states
            if self.diagnostics is not None:
                self.diagnostics[rows] = self._group_diagnostics[g]
