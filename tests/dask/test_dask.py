"""Dask summaries on a two-process local cluster equal one process fed the same rows."""

import itertools
import math

import numpy as np
import pytest

dd = pytest.importorskip("dask.dataframe")
db = pytest.importorskip("dask.bag")
distributed = pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")

import dask  # noqa: E402

import tallyloom.dask  # noqa: E402
from tallyloom import StreamLog  # noqa: E402
from tallyloom.dask import summarize, summarize_bag  # noqa: E402

ROWS = 6000
ALL_ROLES = {"latency": "ms", "event": "path", "unique": "user"}
SMALL = {"relative_accuracy": 0.05, "hll_precision": 12, "cms_width": 256, "cms_depth": 3}


def _with_gaps(rng, values):
    """The values with about 3 % of them missing (None)."""
    return [None if gap else value for value, gap in zip(values, rng.random(len(values)) < 0.03)]


@pytest.fixture(scope="module")
def rows():
    """Request records as plain Python values.

    Latencies with NaN, infinities, zeros and negatives; Zipf-distributed paths, integer users
    and bytes tokens, each with gaps.
    """
    rng = np.random.default_rng(20260611)
    ms = rng.lognormal(3.0, 1.0, ROWS)
    special = rng.integers(0, ROWS, 200)
    ms[special[:50]] = math.nan
    ms[special[50:60]] = math.inf
    ms[special[60:100]] = 0.0
    ms[special[100:]] *= -1.0
    paths = _with_gaps(rng, [f"/api/{k % 40}" for k in rng.zipf(1.4, ROWS)])
    users = _with_gaps(rng, [int(k) << 24 for k in rng.integers(0, 2500, ROWS)])
    tokens = _with_gaps(rng, [b"t%d" % k for k in rng.integers(0, 700, ROWS)])
    return [
        {"ms": float(m), "path": p, "user": u, "token": t}
        for m, p, u, t in zip(ms, paths, users, tokens)
    ]


@pytest.fixture(scope="module")
def table(rows):
    return pd.DataFrame(
        {
            "ms": [row["ms"] for row in rows],
            "path": [row["path"] for row in rows],
            "user": pd.array([row["user"] for row in rows], dtype="Int64"),
            "token": pd.Series([row["token"] for row in rows], dtype=object),
        }
    )


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(
            processes=True, n_workers=2, threads_per_worker=1, dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def one_process_log(rows, roles, config, engine_log=StreamLog):
    """Every row in order, one call per value: the answer the cluster must reproduce."""
    log = engine_log(**config)
    for row in rows:
        if "latency" in roles:
            log.add_latency(row[roles["latency"]])
        if "event" in roles and row[roles["event"]] is not None:
            log.add_event(row[roles["event"]])
        if "unique" in roles and row[roles["unique"]] is not None:
            log.add_unique(row[roles["unique"]])
    return log


@pytest.mark.parametrize(
    "roles, config, partitions, shuffled",
    [
        (ALL_ROLES, {}, 20, False),  # two merge levels
        (ALL_ROLES, {**SMALL, "bin_limit": 2048}, 5, True),  # rows in another order
        ({"latency": "ms"}, SMALL, 1, False),
        ({"event": "user", "unique": "token"}, {}, 9, True),  # int events, bytes ids
    ],
)
def test_frame_summary_equals_one_process(client, rows, table, roles, config, partitions, shuffled):
    frame = table.sample(frac=1.0, random_state=7) if shuffled else table
    with distributed.get_task_stream(client) as tasks:
        log = summarize(dd.from_pandas(frame, npartitions=partitions), **roles, **config)
    assert tasks.data, "the summary was not computed on the cluster"
    expected = one_process_log(rows, roles, config)
    assert log.to_dict() == expected.to_dict()
    assert expected.total_events() > 0


@pytest.mark.parametrize(
    "roles",
    [ALL_ROLES, {"event": "user", "unique": "token"}, {"event": "token", "unique": "path"}],
    ids=["str events, Int64 ids", "Int64 events, bytes ids", "bytes events, str ids"],
)
def test_a_partition_fed_in_batches_equals_one_call_a_value(
    engine, monkeypatch, rows, table, roles
):
    monkeypatch.setattr(tallyloom.dask, "StreamLog", engine.StreamLog)
    log = tallyloom.dask._summarize_partition(table, roles, SMALL)
    assert log.to_dict() == one_process_log(rows, roles, SMALL, engine.StreamLog).to_dict()


def test_merge_order_does_not_change_the_state(engine, rows):
    # Four partial logs, each with its own minimum, maximum and share of zeros, negatives and
    # infinities, merged in every order.
    chunks = [rows[:500], rows[500:1800], rows[1800:4000], rows[4000:]]
    partials = [one_process_log(chunk, ALL_ROLES, SMALL, engine.StreamLog) for chunk in chunks]
    states = set()
    for order in itertools.permutations(partials):
        merged = engine.StreamLog(**SMALL)
        for partial in order:
            merged.merge(partial)
        states.add(repr(merged.to_dict()))
    whole = one_process_log(rows, ALL_ROLES, SMALL, engine.StreamLog)
    assert states == {repr(whole.to_dict())}


@pytest.mark.parametrize(
    "record, fields, roles",
    [
        (dict, ALL_ROLES, ALL_ROLES),
        (
            lambda r: (r["ms"], r["path"], r["user"]),
            {"latency": 0, "event": 1, "unique": 2},
            ALL_ROLES,
        ),
        (
            dict,
            {"latency": lambda r: r["ms"], "unique": lambda r: r["token"]},
            {"latency": "ms", "unique": "token"},
        ),
    ],
    ids=["dict keys", "tuple positions", "callables"],
)
@pytest.mark.usefixtures("client")
def test_bag_summary_equals_one_process(rows, record, fields, roles):
    bag = db.from_sequence([record(row) for row in rows], npartitions=6)
    log = summarize_bag(bag, **fields, **SMALL)
    assert log.to_dict() == one_process_log(rows, roles, SMALL).to_dict()


@pytest.mark.usefixtures("client")
def test_value_errors_from_workers_keep_their_type(table):
    frame = table.copy()
    frame.loc[4500, "user"] = -1  # a negative int is no event key
    with pytest.raises(ValueError, match=r"add_events\(\): int items"):
        summarize(dd.from_pandas(frame, npartitions=3), event="user")
    with pytest.raises(KeyError, match="ms"):
        summarize_bag(db.from_sequence([{"ms": 1.0}, {"latency": 2.0}]), latency="ms")


def _no_compute(*_args, **_kwargs):
    raise AssertionError("arguments must be refused before anything is computed")


def frame(table):
    return dd.from_pandas(table)


def bag():
    return db.from_sequence([{}])


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(
            lambda t: summarize(t, latency="ms"),
            TypeError,
            "expected a Dask DataFrame",
            id="pandas",
        ),
        pytest.param(lambda t: summarize(frame(t)), ValueError, "nothing to summarise", id="none"),
        pytest.param(
            lambda t: summarize(frame(t), event="nope"), ValueError, "no column 'nope'", id="column"
        ),
        pytest.param(
            lambda t: summarize(frame(t), latency="path"), TypeError, "numbers", id="str latency"
        ),
        pytest.param(
            lambda t: summarize(frame(t), unique="ms"), TypeError, "bytes or int", id="float ids"
        ),
        pytest.param(
            lambda t: summarize(frame(t), latency="ms", hll_precision=40),
            ValueError,
            "precision must be in",
            id="config value",
        ),
        pytest.param(
            lambda t: summarize(frame(t), latency="ms", width=8),
            TypeError,
            "width",
            id="config key",
        ),
        pytest.param(
            lambda _: summarize_bag([{}], latency="ms"), TypeError, "expected a Dask Bag", id="list"
        ),
        pytest.param(
            lambda _: summarize_bag(bag()), ValueError, "nothing to summarise", id="bag none"
        ),
        pytest.param(
            lambda _: summarize_bag(bag(), event=["a"]), TypeError, "a key or", id="unhashable"
        ),
    ],
)
def test_arguments_are_refused_up_front(table, call, error, message):
    with dask.config.set(scheduler=_no_compute), pytest.raises(error, match=message):
        call(table)


@pytest.mark.native_only
@pytest.mark.usefixtures("client")
def test_log_folder_summary_equals_one_process(tmp_path):
    from tallyloom.dask import summarize_logs
    from tallyloom.logs import InputError, LogSummary, report_data
    from tallyloom.logs.demo import write_sample

    whole = tmp_path / "whole.log"
    write_sample(whole, 12_000, seed=11)
    lines = whole.read_bytes().splitlines(keepends=True)
    folder = tmp_path / "logs"
    folder.mkdir()
    for i, start in enumerate(range(0, len(lines), 2500)):
        (folder / f"part{i:02d}.log").write_bytes(b"".join(lines[start : start + 2500]))
    one_process = LogSummary()
    for path in sorted(folder.iterdir()):
        one_process.read(str(path))
    expected = report_data(one_process)
    for sources in (str(folder), [str(folder / "part0*.log")]):
        found = report_data(summarize_logs(sources))
        for field in ("lines", "latency", "clients", "status", "timeline"):
            assert found[field] == expected[field], field
        assert [(e["key"], e["count"]) for e in found["endpoints"]] == [
            (e["key"], e["count"]) for e in expected["endpoints"]
        ]
    # A file that cannot be read is named, as the command names it, and the rest is read.
    partial = summarize_logs([str(folder), str(tmp_path / "missing.log")])
    assert [source for source, _ in partial.failures] == [str(tmp_path / "missing.log")]
    assert report_data(partial)["lines"] == expected["lines"]
    with pytest.raises(InputError, match="no file matches"):
        summarize_logs([str(tmp_path / "*.nothing")])
