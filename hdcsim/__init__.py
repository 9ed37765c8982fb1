"""hdcsim: a simulated HDC server for testing HDC clients without a device."""

from .server import Simulator

__all__ = ["Simulator"]
