"""vessik.farm: devices of several HDC servers leased to one holder at a time.

    farm = Farm(["host1:8710", "host2:8710"], store="redis://127.0.0.1:6379/0")
    with farm.lease(where={"model": "rk3568"}, wait=600) as lease:
        lease.device.shell("uname -a")

See docs/guides/farm.md.
"""

from ..lease_lost import LeaseLost
from .farm import DeviceStatus, Farm, Place
from .holder import Holder
from .lease import Lease
from .store import Store, StoreError, default_store_url, open_store

__all__ = [
    "DeviceStatus",
    "Farm",
    "Holder",
    "Lease",
    "LeaseLost",
    "Place",
    "Store",
    "StoreError",
    "default_store_url",
    "open_store",
]
