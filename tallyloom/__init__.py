"""tallyloom: constant-memory streaming analytics (quantiles, distinct counts, frequencies)."""

from _tallyloom_cpp import DDSketch

__all__ = ["DDSketch"]
