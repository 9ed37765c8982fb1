"""A device and its state: its files (the sandbox and its disk quota), its bundles, its log, and the host files it may reach."""
