"""The pure-Python StreamLog under the name stored callers use: `_PythonStreamLog`."""

from tallyloom._python import StreamLog as _PythonStreamLog

__all__ = ["_PythonStreamLog"]
