"""The device's shell: its grammar, its runner, its table of commands, and the programs a scenario adds."""
