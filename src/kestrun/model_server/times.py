"""Times as Ollama writes them: RFC 3339 in UTC, always with a fraction, so they sort as text too."""

from datetime import datetime, timezone


def iso_time(moment: datetime) -> str:
    return moment.isoformat(timespec="microseconds").replace("+00:00", "Z")


def now_iso() -> str:
    return iso_time(datetime.now(timezone.utc))
