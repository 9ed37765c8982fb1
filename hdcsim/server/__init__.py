"""The wire and the server: packets, connections, the server's state and its commands, forwards, transfers."""
