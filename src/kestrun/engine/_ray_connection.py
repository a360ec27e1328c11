"""Connecting this process to Ray: an existing cluster, or a local instance of its own."""

import ray


def connect(address):
    """Joins the cluster at `address` (or RAY_ADDRESS, or the one `ray start` left
    on this machine), or starts a local Ray when there is none; a process that is
    connected already keeps its connection.

    A local Ray started here has no dashboard; Ray's ray.init never reports usage
    for an instance it starts itself.
    """
    if ray.is_initialized():
        return
    ray.init(address=address, include_dashboard=False)
