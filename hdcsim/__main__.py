"""`python -m hdcsim`: the simulated HDC server (see hdcsim.launch.main)."""

import sys

from .launch.main import main

if __name__ == "__main__":
    sys.exit(main())
