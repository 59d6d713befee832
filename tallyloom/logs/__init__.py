"""Access-log summaries: native parsing into bounded sketches, merged across files.

`LogSummary` reads files (plain, gzip, bzip2, zstd) and saved states; `report_data` is the report
that `tallyloom summarize --json` prints. Needs the compiled module `tallyloom._native`.
"""

from tallyloom.logs.reader import InputError
from tallyloom.logs.report import report_data, text_report
from tallyloom.logs.summary import BadLineError, LogSummary, Options, StateError

__all__ = [
    "BadLineError",
    "InputError",
    "LogSummary",
    "Options",
    "StateError",
    "report_data",
    "text_report",
]
