"""Dask collections summarised into one StreamLog, and folders of access logs into one summary.

Every partition is summarised where it lives by a StreamLog of its own; the partial logs are then
merged in a tree, so only sketch states (their size set by the configuration, not by the data)
move between workers, never rows. The sketches merge exactly and in any order, so the result is
the log one process would build from all the rows, bit for bit.

Needs Dask: the extra ``dask`` (``pip install '.[dask]'`` in a checkout).

>>> import dask.dataframe as dd
>>> from tallyloom.dask import summarize
>>> frame = dd.read_parquet("requests/")  # doctest: +SKIP
>>> log = summarize(frame, latency="ms", event="endpoint", unique="user")  # doctest: +SKIP
>>> log.p99(), log.event_count("GET /items"), log.unique_count()  # doctest: +SKIP

``summarize_logs`` does for access-log files what ``tallyloom summarize`` does, one task per file.
"""

from __future__ import annotations

import functools
import math
import operator
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from dask.delayed import delayed

from tallyloom import StreamLog

if TYPE_CHECKING:
    from tallyloom.logs import LogSummary, Options

__all__ = ["summarize", "summarize_bag", "summarize_logs"]

# Partial logs one merge task takes: the tree over n partitions is log8(n) levels deep.
_FAN_IN = 8

# NumPy kinds of the columns each role reads: latencies are numbers; events and ids are
# integers or objects (str, bytes, categorical, pandas' string types).
_LATENCY_KINDS = "iuf"
_KEY_KINDS = "iuOSU"

_ROLES = ("latency", "event", "unique")


def summarize(
    frame: Any,
    latency: Hashable | None = None,
    event: Hashable | None = None,
    unique: Hashable | None = None,
    **config: Any,
) -> StreamLog:
    """Summarise columns of a Dask DataFrame into one StreamLog.

    Each partition feeds a StreamLog of its own through its batch methods (``add_batch``,
    ``add_events`` and ``add_uniques``, which read integer columns in place), and the partial
    logs are merged in a tree on the cluster; the call computes the result with the
    current scheduler (a ``distributed.Client`` if one is active) and returns it.

    Args:
        frame: a ``dask.dataframe.DataFrame``.
        latency: the column of latencies: integers or floats (NumPy or pandas' nullable
            dtypes). Missing values (NaN, ``pd.NA``) and infinities are skipped, as
            ``StreamLog.add_batch`` skips them.
        event: the column of event names or keys, each counted once per row: ``str``,
            ``bytes`` or non-negative ``int`` values below 2**64. Missing values (``None``,
            NaN, ``pd.NA``) are skipped. Integer keys with gaps need pandas' nullable
            ``"Int64"`` dtype: a float column is refused. Dask may turn object columns into
            strings (its ``dataframe.convert-string`` setting); a ``str`` and its UTF-8
            ``bytes`` are the same item to a StreamLog, so the answers do not change.
        unique: the column of identifiers whose distinct count is wanted, with the same
            types and missing values as ``event``.
        **config: StreamLog's constructor arguments (``relative_accuracy``,
            ``hll_precision``, ``cms_width``, ``cms_depth``, ``bin_limit``).

    Any of the three columns may be omitted, not all of them.

    Returns:
        A ``tallyloom.StreamLog`` with ``config``'s settings, equal (state for state) to one
        fed every row of the frame in a single process.

    Raises:
        TypeError: ``frame`` is not a Dask DataFrame; a column's dtype does not fit its role;
            ``config`` has an unknown argument or one of the wrong type.
        ValueError: no column named, a named column is missing, or a ``config`` value is out
            of range.
        Any error a value raises in ``StreamLog``'s batch methods (a float in an object
        column of events: ``TypeError``; a negative int: ``ValueError``; a counter that
        would overflow: ``OverflowError``) is raised here with its type once the computation
        reaches it.

    Example:
        >>> import dask.dataframe as dd, pandas as pd
        >>> rows = pd.DataFrame({"ms": [12.5, 30.0, None], "user": ["a", "b", "a"]})
        >>> log = summarize(dd.from_pandas(rows, npartitions=2), latency="ms", unique="user")
        >>> log.latency_count(), log.unique_count()
        (2, 2)
    """
    from dask.dataframe import DataFrame  # pandas is loaded only for frames, not for bags

    _check_collection("summarize", frame, DataFrame)
    fields = _named_fields("summarize", latency, event, unique)
    _check_config(config)
    for role, column in fields.items():
        if column not in frame.columns:
            raise ValueError(
                f"summarize: no column {column!r} for {role}; the frame has {list(frame.columns)}"
            )
        kinds = _LATENCY_KINDS if role == "latency" else _KEY_KINDS
        dtype = frame[column].dtype
        if dtype.kind not in kinds:
            wanted = "numbers" if role == "latency" else "str, bytes or int values"
            raise TypeError(
                f"summarize: column {column!r} ({role}) has dtype {dtype}; it must hold {wanted}"
            )
    # Only the columns read are loaded: a parquet source prunes the others.
    selected = frame[list(dict.fromkeys(fields.values()))]
    parts = [
        delayed(_summarize_partition)(partition, fields, config)
        for partition in selected.to_delayed()
    ]
    merged: StreamLog = _merge_tree(
        parts, functools.partial(_merge, functools.partial(StreamLog, **config))
    )
    return merged


def summarize_bag(
    bag: Any,
    latency: Any = None,
    event: Any = None,
    unique: Any = None,
    **config: Any,
) -> StreamLog:
    """Summarise the records of a Dask Bag into one StreamLog.

    Each field is either a key, read as ``record[key]`` (a dict key, or a position in a tuple
    or list), or a callable that takes the record and returns the value. Each partition's values
    are gathered by field and fed to a StreamLog of its own through its batch methods, and the
    partial logs are merged in a tree, as in ``summarize``.

    Args:
        bag: a ``dask.bag.Bag`` of records.
        latency: where each record's latency is: values are ints or floats; ``None``, NaN and
            infinities are skipped.
        event: where each record's event name or key is, counted once per record: ``str``,
            ``bytes`` or non-negative ``int`` below 2**64; ``None`` and NaN are skipped.
        unique: where each record's identifier is, with the same types as ``event``.
        **config: StreamLog's constructor arguments (``relative_accuracy``,
            ``hll_precision``, ``cms_width``, ``cms_depth``, ``bin_limit``).

    Any of the three fields may be omitted, not all of them.

    Returns:
        A ``tallyloom.StreamLog`` with ``config``'s settings, equal (state for state) to one
        fed every record in a single process.

    Raises:
        TypeError: ``bag`` is not a Dask Bag; a field is neither callable nor hashable;
            ``config`` has an unknown argument or one of the wrong type.
        ValueError: no field named, or a ``config`` value out of range.
        Errors from the records, once the computation reaches them, with their own type: a
        missing key (``KeyError``, ``IndexError``), an exception of a callable field, a
        value ``StreamLog``'s batch methods refuse (``TypeError``, ``ValueError``,
        ``OverflowError``).

    Example:
        >>> import dask.bag as db
        >>> records = [{"ms": 12.5, "path": "/a"}, {"ms": 30.0, "path": None}]
        >>> log = summarize_bag(db.from_sequence(records), latency="ms", event="path")
        >>> log.latency_count(), log.event_count("/a"), log.total_events()
        (2, 1, 3)
    """
    from dask.bag import Bag

    _check_collection("summarize_bag", bag, Bag)
    fields = _named_fields("summarize_bag", latency, event, unique)
    _check_config(config)
    getters: dict[str, Callable[[Any], Any]] = {}
    for role, field in fields.items():
        if callable(field):
            getters[role] = field
        elif isinstance(field, Hashable):
            getters[role] = operator.itemgetter(field)
        else:
            raise TypeError(
                f"summarize_bag: {role} must be a key or a callable, not {type(field).__name__}"
            )
    parts = [
        delayed(_summarize_records)(partition, getters, config) for partition in bag.to_delayed()
    ]
    merged: StreamLog = _merge_tree(
        parts, functools.partial(_merge, functools.partial(StreamLog, **config))
    )
    return merged


def summarize_logs(sources: str | Sequence[str], options: Options | None = None) -> LogSummary:
    """Summarise access-log files into one LogSummary, one task per file, on the cluster.

    Each file is read where a worker runs (so the workers must see it at the same path) into a
    summary of its own, as ``tallyloom summarize`` reads it, with the same failure policy: a file
    that cannot be read to its end keeps what was read of it and is listed, with the reason, in
    the result's ``failures`` (the report warns of each). The summaries, whose size the options
    set, are merged in a tree. The call computes the result with the current scheduler
    (a ``distributed.Client`` if one is active) and returns it.

    Args:
        sources: a folder (its files), a glob, a file, or a sequence of them.
        options: a ``tallyloom.logs.Options`` (format, field names, accuracy, interval, ...);
            the defaults when None.

    Returns:
        A ``tallyloom.logs.LogSummary`` whose report has the lines, latencies, clients, status
        classes and timeline one process reading the files in turn gives, and the same top
        endpoints within their error bounds, each endpoint's p50 and p99 over all its requests
        while the files hold no more distinct endpoints than the ranking.

    Raises:
        tallyloom.logs.InputError: a glob matches nothing.
        tallyloom.logs.BadLineError: a malformed line, with ``Options(strict=True)``.
    """
    from tallyloom.logs import LogSummary, Options
    from tallyloom.logs.reader import expand_sources

    options = options or Options()
    names = expand_sources([sources] if isinstance(sources, str) else sources)
    if not names:
        return LogSummary(options)
    parts = [delayed(_read_log)(name, options) for name in names]
    merged: LogSummary = _merge_tree(
        parts, functools.partial(_merge, functools.partial(LogSummary, options))
    )
    return merged


def _check_collection(caller: str, collection: Any, kind: type) -> None:
    if not isinstance(collection, kind):
        raise TypeError(
            f"{caller}: expected a Dask {kind.__name__}, got {type(collection).__name__}"
        )


def _named_fields(caller: str, latency: Any, event: Any, unique: Any) -> dict[str, Any]:
    """The fields given, by role; at least one must be."""
    fields = {
        role: field for role, field in zip(_ROLES, (latency, event, unique)) if field is not None
    }
    if not fields:
        raise ValueError(f"{caller}: nothing to summarise; name a latency, event or unique field")
    return fields


def _check_config(config: Mapping[str, Any]) -> None:
    # A log built now refuses bad settings before any task runs.
    StreamLog(**config)


def _is_missing(value: Any) -> bool:
    return value is None or (isinstance(value, float) and math.isnan(value))


def _feed(log: StreamLog, latencies: Any, events: Any, ids: Any) -> StreamLog:
    # Each event counts once; integer arrays are read in place.
    log.add_batch(latencies)
    log.add_events(events)
    log.add_uniques(ids)
    return log


def _summarize_partition(
    partition: Any, fields: Mapping[str, Any], config: Mapping[str, Any]
) -> StreamLog:
    """One pandas partition's StreamLog."""
    latencies: Any = ()
    if "latency" in fields:
        # pandas' nullable dtypes give NaN for their missing values, which add_batch skips.
        latencies = partition[fields["latency"]].to_numpy(dtype="float64", na_value=math.nan)
    events = partition[fields["event"]].dropna().to_numpy() if "event" in fields else ()
    ids = partition[fields["unique"]].dropna().to_numpy() if "unique" in fields else ()
    return _feed(StreamLog(**config), latencies, events, ids)


def _summarize_records(
    records: Iterable[Any], getters: Mapping[str, Callable[[Any], Any]], config: Mapping[str, Any]
) -> StreamLog:
    """One bag partition's StreamLog; the records are read once."""
    values: dict[str, list[Any]] = {role: [] for role in _ROLES}
    for record in records:
        for role, get in getters.items():
            value = get(record)
            if not _is_missing(value):
                values[role].append(value)
    return _feed(StreamLog(**config), values["latency"], values["event"], values["unique"])


def _read_log(source: str, options: Options) -> LogSummary:
    """One file's summary, a failure to read it to its end recorded in it."""
    from tallyloom.logs import LogSummary
    from tallyloom.logs.sources import read_into

    summary = LogSummary(options)
    read_into(summary, source)
    return summary


def _merge(make: Callable[[], Any], *parts: Any) -> Any:
    # A fresh object takes the merges, so no task changes an input another task may hold.
    merged = make()
    for part in parts:
        merged.merge(part)
    return merged


def _merge_tree(parts: list[Any], merge: Callable[..., Any]) -> Any:
    """Merge the partial results, _FAN_IN at a time, level by level, and compute the root."""
    while len(parts) > 1:
        parts = [
            delayed(merge)(*parts[start : start + _FAN_IN])
            for start in range(0, len(parts), _FAN_IN)
        ]
    return parts[0].compute()
