"""python -m vessik: the command line (vessik.cli)."""

import sys

from .cli import main

sys.exit(main())
