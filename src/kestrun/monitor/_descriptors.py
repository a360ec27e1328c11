"""How many file descriptors this process may still open, and a refusal that names the limit.

Some code this package drives cannot fail cleanly once descriptors run out (libzmq aborts the
process when it cannot make an epoll set). Checking headroom first turns that into an
`OSError` for the one caller that asked too much, while the process and what it already has
open go on.
"""

from __future__ import annotations

import errno
import os
import resource

# Where this process lists its open descriptors (Linux, then the BSDs and macOS).
_FD_FOLDERS = ("/proc/self/fd", "/dev/fd")


def open_count() -> int | None:
    """Descriptors open in this process just now, or None where nothing lists them."""
    for folder in _FD_FOLDERS:
        try:
            # The listing opens one descriptor of its own, which is closed again at return.
            return len(os.listdir(folder)) - 1
        except OSError:
            continue
    return None


def soft_limit() -> int | None:
    """The open-file limit (RLIMIT_NOFILE's soft value), or None when there is none."""
    soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    return None if soft == resource.RLIM_INFINITY else soft


def out_of_descriptors(who: str, needed: int, free: int | None = None, reserve: int = 0) -> OSError:
    """The error `who` raises when `needed` more descriptors would not fit under the limit."""
    limit = soft_limit()
    have = "" if free is None else f"{max(free, 0)} free, {reserve} kept for the rest of the process, "
    return OSError(
        errno.EMFILE,
        f"{who} needs {needed} more file descriptors ({have}open-file limit RLIMIT_NOFILE {limit}): "
        "close something or raise the limit (ulimit -n)",
    )


def require_free(who: str, needed: int, reserve: int) -> None:
    """Raises `out_of_descriptors` unless `needed` descriptors fit with `reserve` left over
    for the rest of the process. Without a limit or a way to count, it lets the caller go on."""
    limit, count = soft_limit(), open_count()
    if limit is None or count is None:
        return
    free = limit - count
    if free - needed < reserve:
        raise out_of_descriptors(who, needed, free, reserve)
