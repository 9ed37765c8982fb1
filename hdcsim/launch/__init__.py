"""Starting the simulator: `running()` and `Simulation` from Python, the simulator's own main and its control channel."""
