"""The reinforcement-learning environments over ``vorne.race``: a Gymnasium ``Env`` for one car
(``gym_env``), its vector form for many (``vector_env``), a PettingZoo ``ParallelEnv`` for cars
racing each other (``pettingzoo_env``) and a Stable-Baselines3 ``VecEnv`` (``sb3_vec_env``).

``RaceSettings`` (``settings``) is the one record all of them are built from; the rest are their
parts: actions and delays, observations, the scan, noise, randomisation, the shared set-up, the
native stepping of many single-car races (``solo``), the picture and the registration with
Gymnasium. They need the ``race`` extra (gymnasium, pettingzoo, pillow); this package itself
imports only the settings, which need numpy.
"""

from vorne.envs.randomise import Randomisation
from vorne.envs.settings import RaceSettings

__all__ = ["RaceSettings", "Randomisation"]
