"""Jobs: the worker that forks their children, a child's side of one job, and the server's side of them."""
