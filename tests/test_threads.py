"""Threads sharing one object never lose an update, on either engine."""

import sys
import threading

import pytest

THREADS = 4
ROUNDS = 200


def hammer(log, worker):
    for round_ in range(ROUNDS):
        log.add_latency(1.0 + round_)
        log.add_batch([2.0, 3.0, 0.0])
        log.add_event("hit", 2)
        log.add_event(key=worker)
        log.add_unique(f"user-{worker}-{round_}")
        if round_ % 50 == 0:
            log.merge(type(log)())  # an empty merge in between changes nothing
            log.to_dict()


@pytest.fixture(autouse=True)
def frequent_switches():
    """Threads switch every few bytecodes, so an unguarded update is interrupted mid-way."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.fixture
def shared_log(engine):
    log = engine.StreamLog()
    workers = [threading.Thread(target=hammer, args=(log, n)) for n in range(THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return log


def test_concurrent_updates_are_all_kept(shared_log, engine):
    latencies = THREADS * ROUNDS * 4
    events = THREADS * ROUNDS * 3
    assert shared_log.latency_count() == latencies
    assert shared_log.total_events() == latencies + events
    assert shared_log.event_count("hit") >= THREADS * ROUNDS * 2
    assert shared_log.to_dict()["events"]["total"] == events
    # The log's own state is consistent, so it reads back into an equal log.
    assert engine.StreamLog.from_dict(shared_log.to_dict()).to_dict() == shared_log.to_dict()


def test_concurrent_merges_both_ways_finish(engine):
    first, second = engine.StreamLog(), engine.StreamLog()
    first.add_latency(1.0)
    second.add_latency(2.0)

    def merge_many(target, source):
        for _ in range(30):
            target.merge(source)

    pair = [
        threading.Thread(target=merge_many, args=(first, second)),
        threading.Thread(target=merge_many, args=(second, first)),
    ]
    for worker in pair:
        worker.start()
    for worker in pair:
        worker.join(timeout=60)
    assert not any(worker.is_alive() for worker in pair)
    assert first.latency_count() > 30
    assert second.latency_count() > 30
