# Sourced by the scripts that choose interpreters: which CPython versions the project supports.

# The interpreter's "3.X" when it is a CPython the project supports, with venv; nothing otherwise.
supported_version() {
    "$1" -c '
import sys, venv
if sys.implementation.name == "cpython" and (3, 11) <= sys.version_info[:2] <= (3, 14):
    print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true
}
