"""kestrun: behaviour trees for Python hosts, many at once, each on a worker thread of its own."""

__version__ = "0.1.0"
