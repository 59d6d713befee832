"""Streams synthetic API traffic through a StreamLog and shows its answers beside exact ones.

Each exact answer is computed from the raw data.

Every request brings one latency, one endpoint name and one user id. Latencies arrive in
batches; names and ids are added one call at a time, as a request handler would add them.
"""

from __future__ import annotations

import json
import time
from collections.abc import Callable
from typing import TypeAlias

import numpy as np
import numpy.typing as npt

from tallyloom import BACKEND, StreamLog

REQUESTS = 1_000_000
USERS = 50_000
BATCH = 10_000
QUANTILES = (0.5, 0.9, 0.95, 0.99, 0.999)
SLO_MS = 250.0
ZIPF_EXPONENT = 1.1
CMS_WIDTH, CMS_DEPTH = 2048, 5

RESOURCES = (
    "items",
    "orders",
    "users",
    "carts",
    "search",
    "sessions",
    "payments",
    "invoices",
    "reviews",
    "products",
    "categories",
    "inventory",
    "shipments",
    "returns",
    "coupons",
    "wishlists",
    "addresses",
    "notifications",
    "recommendations",
    "prices",
    "stores",
    "reports",
    "tokens",
    "webhooks",
    "health",
)
# Reads outnumber writes, so the GETs take the popular ranks.
ENDPOINTS = tuple(f"GET /api/{r}" for r in RESOURCES) + tuple(f"POST /api/{r}" for r in RESOURCES)


Floats: TypeAlias = npt.NDArray[np.float64]
Ints: TypeAlias = npt.NDArray[np.int64]


def synthetic_traffic(rng: np.random.Generator) -> tuple[Floats, Ints, Ints]:
    # Mostly fast requests plus a slow 2% (cache misses, cold paths) that shapes the tail.
    slow = rng.random(REQUESTS) < 0.02
    latencies_ms = np.where(
        slow, rng.lognormal(5.5, 0.6, REQUESTS), rng.lognormal(3.0, 0.6, REQUESTS)
    )

    weights = 1.0 / np.arange(1, len(ENDPOINTS) + 1) ** ZIPF_EXPONENT
    endpoint_ranks = rng.choice(len(ENDPOINTS), size=REQUESTS, p=weights / weights.sum())

    # Scattered ids as a database hands them out. Squaring a uniform draw makes the first users
    # far busier than the last, yet still gives the least active about ten requests.
    user_pool = rng.choice(2**40, size=USERS, replace=False)
    user_ids = user_pool[(USERS * rng.random(REQUESTS) ** 2).astype(np.int64)]
    return latencies_ms, endpoint_ranks, user_ids


def ingest(
    log: StreamLog, latencies_ms: Floats, names: list[str], user_ids: list[int]
) -> StreamLog:
    add_event, add_unique = log.add_event, log.add_unique
    for start in range(0, len(names), BATCH):
        stop = start + BATCH
        log.add_batch(latencies_ms[start:stop])
        for name in names[start:stop]:
            add_event(name)
        for user in user_ids[start:stop]:
            add_unique(user)
    return log


def new_log() -> StreamLog:
    return StreamLog(
        relative_accuracy=0.01, hll_precision=10, cms_width=CMS_WIDTH, cms_depth=CMS_DEPTH
    )


def relative_error(approx: float, exact: float) -> float:
    return abs(approx - exact) / exact


def print_percentiles(log: StreamLog, latencies_ms: Floats) -> None:
    print("\nlatency percentiles (guaranteed within 1% of the exact value)")
    print(f"  {'quantile':>8} {'sketch ms':>11} {'exact ms':>11} {'rel. error':>11}")
    for q in QUANTILES:
        approx = log.percentile(q)
        exact = float(np.quantile(latencies_ms, q, method="inverted_cdf"))
        print(f"  {q:>8} {approx:>11.3f} {exact:>11.3f} {relative_error(approx, exact):>11.3%}")

    # Whole bins are counted, so values just below the threshold may be counted as above it.
    approx = log.count_greater_than(SLO_MS)
    exact = int(np.count_nonzero(latencies_ms > SLO_MS))
    print(
        f"  slower than the {SLO_MS:g} ms SLO: {approx:,} (exact {exact:,}, "
        f"rel. error {relative_error(approx, exact):.3%})"
    )


def print_events(log: StreamLog, endpoint_ranks: Ints) -> None:
    true_counts = np.bincount(endpoint_ranks, minlength=len(ENDPOINTS))
    order = np.argsort(true_counts)[::-1]
    # The rarest endpoint is where a count-min sketch's overcount would show first.
    shown = [*order[:5], order[-1]]
    print("\nevent counts (never below the truth)")
    print(f"  {'endpoint':<26} {'sketch':>9} {'exact':>9} {'overcount':>10}")
    for rank in shown:
        name = ENDPOINTS[rank]
        approx, exact = log.event_count(name), int(true_counts[rank])
        label = f"{name} (rarest)" if rank == order[-1] else name
        print(f"  {label:<26} {approx:>9,} {exact:>9,} {approx - exact:>10,}")
    # The classic count-min guarantee, for any key whatever the number of keys.
    bound = np.e / CMS_WIDTH * len(endpoint_ranks)
    print(
        f"  bound: overcount at most {bound:,.0f} with probability "
        f"{1 - np.exp(-CMS_DEPTH):.1%} ({CMS_WIDTH:,} x {CMS_DEPTH} counters; "
        f"{len(ENDPOINTS)} names seldom collide)"
    )


def print_uniques(log: StreamLog, user_ids: list[int]) -> None:
    approx = log.unique_count()
    exact = len(np.unique(user_ids))
    print(
        f"\ndistinct users: {approx:,} (exact {exact:,}, rel. error "
        f"{relative_error(approx, exact):.2%}; about 3% is typical at precision 10)"
    )


def print_memory(
    log: StreamLog, latencies_ms: Floats, names: list[str], user_ids: list[int]
) -> None:
    raw = {
        "latencies": latencies_ms.nbytes,
        "names": sum(len(name.encode()) for name in names),
        "ids": 8 * len(user_ids),
    }
    print("\nmemory")
    for part, size in log.memory_breakdown().items():
        print(f"  sketch {part:<9} {size:>12,} bytes")
    for part, size in raw.items():
        print(f"  raw    {part:<9} {size:>12,} bytes")
    total_raw = sum(raw.values())
    print(f"  the raw data is {total_raw / log.memory_bytes():,.0f} times the sketch")


def print_round_trip_and_merge(
    log: StreamLog, latencies_ms: Floats, names: list[str], user_ids: list[int]
) -> None:
    # Through JSON text, as when another process or machine stores the state.
    state = json.dumps(log.to_dict())
    restored = StreamLog.from_dict(json.loads(state))
    same = restored.p99() == log.p99()
    print(
        f"\nstate as JSON: {len(state):,} bytes; rebuilt with from_dict it answers "
        f"p99 {restored.p99():.3f} ms against {log.p99():.3f} ms "
        f"({'identical' if same else 'DIFFERENT'})"
    )

    half = REQUESTS // 2
    merged = ingest(new_log(), latencies_ms[:half], names[:half], user_ids[:half])
    merged.merge(ingest(new_log(), latencies_ms[half:], names[half:], user_ids[half:]))
    answers: dict[str, Callable[[StreamLog], float]] = {
        "p50": StreamLog.p50,
        "p99": StreamLog.p99,
        "p99.9": StreamLog.p999,
        "count above SLO": lambda s: s.count_greater_than(SLO_MS),
        f"count of {ENDPOINTS[0]}": lambda s: s.event_count(ENDPOINTS[0]),
        "distinct users": StreamLog.unique_count,
        "total_events": StreamLog.total_events,
    }
    differing = [label for label, answer in answers.items() if answer(merged) != answer(log)]
    print("two logs over the halves, merged, against one log over the whole stream:")
    print(
        f"  identical {', '.join(answers)}"
        if not differing
        else f"  DIFFERENT {', '.join(differing)}"
    )


def main() -> None:
    started = time.perf_counter()
    latencies_ms, endpoint_ranks, user_pool_ids = synthetic_traffic(np.random.default_rng(7))
    names = [ENDPOINTS[rank] for rank in endpoint_ranks.tolist()]
    user_ids = user_pool_ids.tolist()

    ingest_start = time.perf_counter()
    log = ingest(new_log(), latencies_ms, names, user_ids)
    ingest_seconds = time.perf_counter() - ingest_start

    print(
        f"{REQUESTS:,} requests: log-normal latencies in batches of {BATCH:,}, "
        f"{len(ENDPOINTS)} endpoints of Zipf popularity, {USERS:,} users"
    )
    print(f"ingested by the {BACKEND} engine in {ingest_seconds:.2f} s; {log!r}")
    print(
        f"total_events {log.total_events():,}: {log.latency_count():,} latencies "
        f"+ {REQUESTS:,} events (user ids are not events)"
    )
    print_percentiles(log, latencies_ms)
    print_events(log, endpoint_ranks)
    print_uniques(log, user_ids)
    print_memory(log, latencies_ms, names, user_ids)
    print_round_trip_and_merge(log, latencies_ms, names, user_ids)
    print(f"\nfinished in {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
