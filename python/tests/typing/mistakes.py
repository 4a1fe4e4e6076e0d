"""Deliberate mistakes a type checker must report, each on a line marked ``# mistake``.

Not a test module: python/tests/test_typing.py runs mypy and basedpyright on it.
"""

import vorne

params = vorne.load_car("default")
model = vorne.VehicleModel.create(vorne.Tier.L2_DoubleTrack, "default")  # mistake
model = vorne.VehicleModel.create(vorne.Tier.L2_DoubleTrack, params)
state = vorne.VehicleState()
model.step(state, 0.5, 0.001)  # mistake
model.stepp(state, vorne.DriveInput(), 0.001)  # mistake
speed: str = state.speed()  # mistake
sim = vorne.Simulation(vorne.SimulationConfig())
sim.run("1000")  # mistake
recorded = vorne.run_recorded(sim, 10)
states: int = recorded["states"]  # mistake
vorne.save_car(params, 3)  # mistake
spec = vorne.AgentSpec()
spec.tier = 2  # mistake
