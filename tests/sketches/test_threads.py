"""Threads sharing one object never lose an update, on either engine."""

import threading

import pytest

pytestmark = pytest.mark.usefixtures("frequent_switches")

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


def run_together(rounds, subject):
    workers = [threading.Thread(target=rounds, args=(subject, n)) for n in range(THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


@pytest.fixture
def shared_log(engine):
    log = engine.StreamLog()
    run_together(hammer, log)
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


def top_k_rounds(summary, worker):
    for round_ in range(ROUNDS):
        summary.add(f"k{round_ % 5}")
        summary.add_batch([worker, round_ % 3], [2, 1])


def timeline_rounds(timeline, worker):
    for round_ in range(ROUNDS):
        timeline.add(float(round_ * worker), 1.0 + round_, round_ % 2 == 0)
        timeline.add_batch([float(round_), 3.0], [2.0, 5.0])


@pytest.mark.parametrize(
    "make, rounds, counted, per_round",
    [
        (lambda engine: engine.TopK(8), top_k_rounds, "total", 4),
        (lambda engine: engine.Timeline(1.0, 16), timeline_rounds, "count", 3),
    ],
    ids=["TopK", "Timeline"],
)
def test_shared_summaries_lose_nothing(engine, make, rounds, counted, per_round):
    subject = make(engine)
    run_together(rounds, subject)
    assert getattr(subject, counted)() == THREADS * ROUNDS * per_round
    assert type(subject).from_dict(subject.to_dict()) == subject
