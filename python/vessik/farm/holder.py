"""Who holds a lease: the host, the process, the CI job it runs for, since when."""

from __future__ import annotations

import os
import socket
import time
from collections.abc import Mapping
from dataclasses import asdict, dataclass
from typing import Any

# The variables CI systems name a job by, the most telling first.
CI_JOB_VARIABLES = (
    ("GITHUB_RUN_ID", "GITHUB_JOB"),
    ("CI_JOB_ID",),  # GitLab
    ("BUILDKITE_JOB_ID",),
    ("CIRCLE_WORKFLOW_JOB_ID",),
    ("BUILD_TAG",),  # Jenkins
    ("TRAVIS_JOB_ID",),
    ("SYSTEM_JOBID",),  # Azure Pipelines
    ("CI_JOB",),
)


def ci_job(environ: Mapping[str, str]) -> str | None:
    """The CI job this process runs for, from its environment; None outside CI."""
    for names in CI_JOB_VARIABLES:
        if environ.get(names[0]):
            return "/".join(environ[name] for name in names if environ.get(name))
    return None


@dataclass(frozen=True)
class Holder:
    host: str
    process: int
    ci_job: str | None
    since: float  # seconds since the epoch
    worker: str | None = None  # pytest-xdist's worker id
    token: int = 0  # the lease's fencing token; 0 until a store grants one

    @classmethod
    def here(cls) -> Holder:
        return cls(
            socket.gethostname(), os.getpid(), ci_job(os.environ), time.time(), os.environ.get("PYTEST_XDIST_WORKER")
        )

    def granted(self, token: int) -> Holder:
        return Holder(self.host, self.process, self.ci_job, self.since, self.worker, token)

    def to_json(self) -> dict[str, Any]:
        return asdict(self)

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> Holder:
        return cls(
            str(data["host"]),
            int(data["process"]),
            data.get("ci_job"),
            float(data["since"]),
            data.get("worker"),
            int(data.get("token", 0)),
        )
