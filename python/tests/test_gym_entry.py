"""Gymnasium finds the environments from the id alone, in a process that never imported vorne."""

import subprocess
import sys

CODE = """
import sys
import gymnasium as gym
assert "vorne" not in sys.modules
env = gym.make("vorne:vorne/Race-v0")
observation, _ = env.reset(seed=3)
vector = gym.make_vec("vorne:vorne/Race-v0", num_envs=2, vectorization_mode="vector_entry_point")
print(type(env.unwrapped).__name__, type(vector).__name__, observation.shape[0] > 0)
"""


def test_module_prefixed_id_makes_single_and_vector_envs_without_importing_vorne_first():
    out = subprocess.run([sys.executable, "-c", CODE], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["RaceEnv", "RaceVectorEnv", "True"]
