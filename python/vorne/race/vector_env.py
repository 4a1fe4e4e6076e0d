"""``vorne/Race-v0`` as one vector environment over ``num_envs`` cars stepped together.

``gymnasium.make_vec("vorne/Race-v0", num_envs=N,
vectorization_mode="vector_entry_point")`` builds this. Environment ``i``
behaves exactly as a ``RaceEnv`` inside Gymnasium's ``SyncVectorEnv`` would:
it is seeded with ``seed + i``, starts its next episode on the step after it
ends (``AutoresetMode.NEXT_STEP``: that step's action is ignored, its reward
is 0 and it neither terminates nor truncates), and its observations are the
same bits. Infos carry ``laps``, ``lap_time`` (the last completed lap [s],
NaN before one), ``progress`` and ``off_track`` as arrays, each with its
``_``-prefixed mask.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import gymnasium as gym
import numpy as np
import numpy.typing as npt
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

import _vorne

from vorne.race.collision import footprint_of
from vorne.race.env_setup import (DEFAULT_TRACK, check_render_mode, check_time_limit, observer_and_spaces,
                                  step_limit)
from vorne.race.judge import Placement, action_to_inputs, place
from vorne.race.laps import LapBook
from vorne.race.race import CarLike, TierLike, as_params, as_tier
from vorne.race.starts import check_start_mode, episode_seed, grid_places, initial_state
from vorne.arrays import state_to_array
from vorne.race.stepping import STEER, VX, VY, X, Y, YAW, YAW_RATE, CarBatch
from vorne.race.track import PathLike, Track, load_track

FloatArray = npt.NDArray[np.float64]


class RaceVectorEnv(VectorEnv[FloatArray, FloatArray, Any]):
    """``num_envs`` single-car races on one track, stepped as one batch."""

    metadata: Dict[str, Any] = {"render_modes": ["rgb_array"], "render_fps": 25,
                                "autoreset_mode": AutoresetMode.NEXT_STEP}

    def __init__(
        self,
        num_envs: int = 1,
        track: Union[Track, PathLike] = DEFAULT_TRACK,
        tier: TierLike = "L1_Bicycle",
        car: CarLike = "default",
        *,
        dt: float = 0.01,
        integrator: _vorne.Integrator = _vorne.Integrator.RK4,
        time_limit: float = 30.0,
        start: str = "random",
        start_speed: float = 0.0,
        scan_rays: int = 0,
        scan_range: float = 10.0,
        scan_fov: float = 1.5 * math.pi,
        normalized_actions: bool = True,
        render_mode: Optional[str] = None,
        render_size: Tuple[int, int] = (480, 360),
    ) -> None:
        if num_envs < 1:
            raise ValueError(f"num_envs must be at least 1, got {num_envs}")
        check_start_mode(start)
        if not (math.isfinite(dt) and dt > 0):
            raise ValueError(f"dt must be positive, got {dt}")
        check_time_limit(time_limit)
        check_render_mode(render_mode, self.metadata["render_modes"])
        self.num_envs = int(num_envs)
        self.track = load_track(track)
        self.tier = as_tier(tier)
        self.params = as_params(car)
        self.dt = float(dt)
        self.start = start
        self.start_speed = float(start_speed)
        self.normalized_actions = bool(normalized_actions)
        self.render_mode = render_mode
        self.render_size = render_size
        self.footprint = footprint_of(self.params)
        self.observer, self.single_observation_space, self.single_action_space = observer_and_spaces(
            self.track, self.params, self.footprint, self.normalized_actions,
            scan_rays=scan_rays, scan_range=scan_range, scan_fov=scan_fov)
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)
        self.max_steps = step_limit(time_limit, self.dt)

        n = self.num_envs
        self.cars = CarBatch(self.tier, self.params, n, integrator)
        self.book = LapBook(self.track.length, n)
        self._front = np.full(n, self.footprint.front)
        self._rear = np.full(n, self.footprint.rear)
        self._half = np.full(n, self.footprint.half_width)
        self._seeds = np.zeros(n, dtype=np.uint64)
        self._episodes = np.full(n, -1, dtype=np.int64)
        self._steps = np.zeros(n, dtype=np.int64)
        self._autoreset = np.zeros(n, dtype=bool)
        self._renderer: Any = None
        self._placed: Optional[Placement] = None
        self._trails: List[List[Tuple[float, float]]] = [[] for _ in range(n)]

    # -- episodes -------------------------------------------------------------

    def reset(self, *, seed: Optional[Union[int, Sequence[Optional[int]]]] = None,
              options: Optional[Dict[str, Any]] = None) -> Tuple[FloatArray, Dict[str, Any]]:
        """Reset every environment (or those in ``options["reset_mask"]``); ``seed`` is an int
        (environment ``i`` gets ``seed + i``) or one seed or None per environment."""
        super().reset(seed=seed if isinstance(seed, int) or seed is None else None)
        n = self.num_envs
        if seed is None:
            seeds: List[Optional[int]] = [None] * n
        elif isinstance(seed, (int, np.integer)):
            seeds = [int(seed) + i for i in range(n)]
        else:
            seeds = list(seed)
            if len(seeds) != n:
                raise ValueError(f"seed: need {n} seeds, got {len(seeds)}")
        mask = np.ones(n, dtype=bool)
        if options and "reset_mask" in options:
            mask = np.asarray(options["reset_mask"], dtype=bool)
            if mask.shape != (n,):
                raise ValueError(f"options['reset_mask'] needs shape ({n},), got {mask.shape}")
        rows = np.flatnonzero(mask)
        states = self.cars.states()
        self._start_episodes(rows, [seeds[k] for k in rows.tolist()], states)
        placed = self._place(states)
        self.book.reset(rows, placed.s[rows], 0.0)
        self._autoreset[rows] = False
        self._keep(states, placed)
        return self._observation(), self._infos()

    def _start_episodes(self, rows: npt.NDArray[np.intp], seeds: Sequence[Optional[int]], states: FloatArray) -> None:
        """Place the cars of ``rows`` at their next episode's start; their rows of ``states``
        become those start states."""
        for k, seed in zip(rows.tolist(), seeds):
            if seed is not None:
                self._seeds[k] = np.uint64(seed % 2**64)
                self._episodes[k] = 0
            elif self._episodes[k] < 0:
                self._seeds[k] = np.uint64(int(self.np_random.integers(0, 2**63)))
                self._episodes[k] = 0
            else:
                self._episodes[k] += 1
            rng = _vorne.Rng(episode_seed(int(self._seeds[k]), 0, int(self._episodes[k])))
            spot = grid_places(self.track, 1, rng, mode=self.start)[0]
            start = initial_state(spot, self.start_speed)
            self.cars.set_state(k, start)
            states[k] = state_to_array(start)
            self._steps[k] = 0
        for k in rows.tolist():
            self._trails[k] = []

    def step(self, actions: FloatArray) -> Tuple[FloatArray, FloatArray, npt.NDArray[np.bool_], npt.NDArray[np.bool_], Dict[str, Any]]:
        if np.any(self._episodes < 0):
            raise RuntimeError("call reset() before step()")
        inputs = action_to_inputs(actions, self.params, self.normalized_actions)
        if inputs.shape[0] != self.num_envs:
            raise ValueError(f"actions: need {self.num_envs} rows, got {inputs.shape[0]}")
        restarting = np.flatnonzero(self._autoreset)
        time_before = np.multiply(self._steps, self.dt, dtype=np.float64)
        self.cars.step(inputs, self.dt)
        self._steps += 1
        states = self.cars.states()
        placed = self._place(states)
        gained = self.book.update(placed.s, time_before, self.dt)
        reward = gained.copy()
        terminated = placed.off_track.copy()
        truncated = (self._steps >= self.max_steps) & ~terminated
        if len(restarting):
            # These finished last step: their step above is discarded and they start afresh.
            self._start_episodes(restarting, [None] * len(restarting), states)
            fresh = self._place(states[restarting])
            merged = [np.array(whole) for whole in placed]
            for whole, part in zip(merged, fresh):
                whole[restarting] = part
            placed = Placement._make(merged)
            self.book.reset(restarting, fresh.s, 0.0)
            reward[restarting] = 0.0
            terminated[restarting] = False
            truncated[restarting] = False
        self._keep(states, placed)
        self._autoreset = terminated | truncated
        if self.render_mode is not None:
            for k in range(self.num_envs):
                self._trails[k].append((float(self._placed_x[k]), float(self._placed_y[k])))
                del self._trails[k][:-200]
        return self._observation(), reward, terminated, truncated, self._infos()

    # -- observing ------------------------------------------------------------

    def _place(self, states: FloatArray) -> Placement:
        n = len(states)  # every car, or only the restarting ones
        return place(self.track, states[:, X].copy(), states[:, Y].copy(), states[:, YAW].copy(),
                     self._front[:n], self._rear[:n], self._half[:n])

    def _keep(self, states: FloatArray, placed: Placement) -> None:
        self._states, self._placed = states, placed
        self._placed_x, self._placed_y = states[:, X].copy(), states[:, Y].copy()

    def _observation(self) -> FloatArray:
        p, st = self._placed, self._states
        assert p is not None
        return self.observer.observe(
            p.s, p.d, p.segment, st[:, X].copy(), st[:, Y].copy(), st[:, YAW].copy(), p.cos, p.sin,
            st[:, VX].copy(), st[:, VY].copy(), st[:, YAW_RATE].copy(), st[:, STEER].copy(),
        )

    def _infos(self) -> Dict[str, Any]:
        assert self._placed is not None
        last = np.array([t[-1] if t else math.nan for t in self.book.lap_times])
        every = np.ones(self.num_envs, dtype=bool)
        return {
            "laps": self.book.laps.copy(), "_laps": every,
            "lap_time": last, "_lap_time": every.copy(),
            "progress": self.book.progress.copy(), "_progress": every.copy(),
            "off_track": self._placed.off_track.copy(), "_off_track": every.copy(),
        }

    def render(self) -> Optional[Tuple[npt.NDArray[np.uint8], ...]]:
        """One frame per environment, as ``SyncVectorEnv`` returns them."""
        if self.render_mode is None:
            gym.logger.warn("render() was called without a render_mode")
            return None
        from vorne.race.render import Renderer

        if self._renderer is None:
            self._renderer = Renderer(self.track, self.render_size)
        assert self._placed is not None
        return tuple(
            self._renderer.draw(self._placed.corners[k:k + 1], [self._trails[k]])
            for k in range(self.num_envs)
        )
