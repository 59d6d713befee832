"""Live mode: logs followed as they grow, a terminal dashboard, and a metrics endpoint.

`follow_logs` follows files through rotation into one summary (the batch command's, over the same
bytes) and windows of recent arrivals; `tallyloom watch` is the command.
"""

from tallyloom.live.watch import Settings, Watched, follow_logs

__all__ = ["Settings", "Watched", "follow_logs"]
