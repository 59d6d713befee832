"""The live figures in the OpenMetrics text format, as `tallyloom watch --serve` serves them.

The whole run (since the command started, the files' backlog included), as
`tallyloom summarize --openmetrics` prints them:
  tallyloom_requests_total                     counter: requests (parsed lines)
  tallyloom_bad_lines_total                    counter: malformed lines
  tallyloom_latency_seconds{quantile}          summary: p50, p90, p95, p99, p999 and _count;
                                               each quantile within the accuracy its HELP states
  tallyloom_latency_max_seconds                gauge: the largest latency (exact)
  tallyloom_slower_than_slo{seconds}           gauge: requests slower (with --slo)
  tallyloom_status_total{class}                counter: requests per status class (other, 1xx,
                                               2xx, 3xx, 4xx, 5xx)
  tallyloom_distinct_clients                   gauge: distinct client addresses (estimated)
  tallyloom_endpoint_requests_total{endpoint}  counter: requests of the --top endpoints (10),
                                               upper bounds
  tallyloom_endpoint_latency_seconds{endpoint,quantile}
                                               gauge: their p50 and p99
Following:
  tallyloom_lines_read_total                   counter: lines read (parsed, bad and skipped)
  tallyloom_input_bytes_total                  counter: bytes of log read
  tallyloom_rotations_total{kind}              counter: rotations seen, by "rename" (and
                                               create) and "truncate" (after a copy)
The windows of recent arrivals, window="1m" and "5m" (gauges: they slide):
  tallyloom_window_seconds{window}             the seconds the window covers now
  tallyloom_window_requests{window}            requests that arrived in it
  tallyloom_window_requests_per_second{window} their rate
  tallyloom_window_server_errors_ratio{window} the share of them with a 5xx status
  tallyloom_window_bad_lines{window}           malformed lines
  tallyloom_window_latency_seconds{window,quantile}
                                               p50, p90, p95, p99, p999, within the accuracy
                                               HELP states
  tallyloom_window_distinct_clients{window}    distinct client addresses (estimated)
  tallyloom_window_endpoint_requests{window,endpoint}
                                               requests of the window's --top endpoints (upper
                                               bounds)
  tallyloom_window_endpoint_latency_seconds{window,endpoint,quantile}
                                               their p50 and p99
Endpoint series are only ever those of the --top heaviest endpoints (of the whole run, and of
each window): at most 3 x --top endpoint label values at a time.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable

from tallyloom.live.state import Snapshot, Window
from tallyloom.logs.report import (
    ENDPOINT_QUANTILES,
    QUANTILES,
    label_value,
    openmetrics_families,
)

CONTENT_TYPE = "application/openmetrics-text; version=1.0.0; charset=utf-8"


def _number(value: float) -> str:
    if isinstance(value, int):
        return str(value)
    return repr(value) if math.isfinite(value) else ("NaN" if math.isnan(value) else "+Inf")


def metrics_text(snapshot: Snapshot) -> str:
    """The whole run's figures, the following's, and the windows', ended by # EOF."""
    run = snapshot.run
    out = openmetrics_families(run)
    out += [
        "# TYPE tallyloom_lines_read counter",
        f"tallyloom_lines_read_total {run['lines']['read']}",
        "# TYPE tallyloom_input_bytes counter",
        f"tallyloom_input_bytes_total {run['input']['bytes']}",
        "# TYPE tallyloom_rotations counter",
        f'tallyloom_rotations_total{{kind="rename"}} {snapshot.rotations.renamed}',
        f'tallyloom_rotations_total{{kind="truncate"}} {snapshot.rotations.truncated}',
    ]
    out += _window_families(snapshot)
    out.append("# EOF")
    return "\n".join(out) + "\n"


# A sample's labels, as they stand between the braces, and its value (none: no sample).
_Sample = tuple[str, float | None]


def _gauge(name: str, help_text: str, samples: Iterable[_Sample]) -> list[str]:
    lines = [f"# TYPE {name} gauge", f"# HELP {name} {help_text}"]
    lines += [
        f"{name}{{{labels}}} {_number(value)}" for labels, value in samples if value is not None
    ]
    return lines


def _window_families(snapshot: Snapshot) -> list[str]:
    windows = snapshot.windows
    accuracy = f"{snapshot.accuracy:g}"

    def each(value: Callable[[Window], float | None]) -> list[_Sample]:
        return [(f'window="{label}"', value(window)) for label, window in windows.items()]

    def server_errors(window: Window) -> float | None:
        parsed = window.data["lines"]["parsed"]
        return window.data["status"]["5xx"] / parsed if parsed else None

    latencies = [
        (f'window="{label}",quantile="{q}"', window.data["latency"][name])
        for label, window in windows.items()
        if window.data["latency"]
        for name, q in QUANTILES.items()
    ]
    endpoints = [
        (f'window="{label}",endpoint="{label_value(e["key"])}"', e)
        for label, window in windows.items()
        for e in window.data["endpoints"]
    ]
    return [
        *_gauge("tallyloom_window_seconds", "Seconds the window covers", each(lambda w: w.seconds)),
        *_gauge(
            "tallyloom_window_requests",
            "Requests that arrived in the window",
            each(lambda w: w.data["lines"]["parsed"]),
        ),
        *_gauge("tallyloom_window_requests_per_second", "Their rate", each(lambda w: w.rate)),
        *_gauge(
            "tallyloom_window_server_errors_ratio",
            "Their share with a 5xx status",
            each(server_errors),
        ),
        *_gauge(
            "tallyloom_window_bad_lines",
            "Malformed lines that arrived in the window",
            each(lambda w: w.data["lines"]["bad"]),
        ),
        *_gauge(
            "tallyloom_window_distinct_clients",
            "Distinct client addresses in the window (estimated)",
            each(lambda w: w.data["clients"]["distinct"]),
        ),
        *_gauge(
            "tallyloom_window_latency_seconds",
            f"Request latency in the window; quantiles within {accuracy}",
            latencies,
        ),
        *_gauge(
            "tallyloom_window_endpoint_requests",
            "Requests of the window's top endpoints (upper bounds)",
            ((labels, e["count"]) for labels, e in endpoints),
        ),
        *_gauge(
            "tallyloom_window_endpoint_latency_seconds",
            f"Latency of the window's top endpoints, within {accuracy}",
            (
                (f'{labels},quantile="{q}"', e[name])
                for labels, e in endpoints
                for name, q in ENDPOINT_QUANTILES
            ),
        ),
    ]
