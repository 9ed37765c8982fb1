"""The error a scenario's every part raises when it cannot take what it is given.

It sits below all of the simulator's rooms: the shell's programs, the jobs'
patterns and the server's scenario raise it without importing one another.
"""

from __future__ import annotations


class ScenarioError(ValueError):
    pass
