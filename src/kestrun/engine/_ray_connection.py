"""Connecting this process to Ray: an existing cluster, or a local instance of its
own; and telling whether the connection an engine was made with is still open."""

import ray


def connect(address):
    """Joins the cluster at `address` (or RAY_ADDRESS, or the one `ray start` left
    on this machine), or starts a local Ray when there is none; a process that is
    connected already keeps its connection. Returns the connection's job id.

    A local Ray started here has no dashboard; Ray's ray.init never reports usage
    for an instance it starts itself.
    """
    if not ray.is_initialized():
        ray.init(address=address, include_dashboard=False)
    return current_job()


def current_job():
    """The job id of this process's connection to Ray, None when there is none."""
    if not ray.is_initialized():
        return None
    return ray.get_runtime_context().get_job_id()


def is_open(job):
    """Whether this process is still connected to Ray with the connection `job`
    named: ray.shutdown() closes it, and a later ray.init() opens another, in
    which the engine's hosts do not exist (they ended with the first)."""
    return ray.is_initialized() and current_job() == job
