"""The pure-Python engine's classes under the names the native state readers use.

Each native `from_dict` hands the state to its `_Python...` twin first, which validates it.
"""

from tallyloom._python import CountMinSketch as _PythonCountMinSketch
from tallyloom._python import DDSketch as _PythonDDSketch
from tallyloom._python import HyperLogLog as _PythonHyperLogLog
from tallyloom._python import StreamLog as _PythonStreamLog

__all__ = ["_PythonCountMinSketch", "_PythonDDSketch", "_PythonHyperLogLog", "_PythonStreamLog"]
