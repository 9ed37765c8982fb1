"""hdcsim: a simulated HDC server for testing HDC clients without a device.

with hdcsim.running(devices=2) as sim:
    client = HdcClient(sim.address)
"""

from .shell.device_view import DeviceView
from .launch.running import Simulation, SimulatorError, running
from .errors import ScenarioError
from .server.scenario import Rule, Scenario

__all__ = ["DeviceView", "Rule", "Scenario", "ScenarioError", "Simulation", "SimulatorError", "running"]
