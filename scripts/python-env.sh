# Sourced by the scripts that choose interpreters and make environments for them.

# The interpreter's "3.X" when it is a CPython the project supports, with venv; nothing otherwise.
supported_version() {
    "$1" -c '
import sys, venv
if sys.implementation.name == "cpython" and (3, 11) <= sys.version_info[:2] <= (3, 14):
    print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true
}

# A virtual environment of the interpreter $1 at $2, with pip. Debian's interpreters leave
# ensurepip out and ship pip as a wheel beside them instead.
new_venv() {
    local python=$1 venv=$2 wheel
    rm -rf "$venv"
    "$python" -m venv --without-pip "$venv" || return 1
    wheel=$(ls "$(dirname "$(dirname "$python")")"/share/python-wheels/pip-*.whl 2>/dev/null | head -n 1 || true)
    if [ -n "$wheel" ]; then
        "$venv/bin/python" "$wheel/pip" install --quiet --no-index "$wheel"
    else
        "$venv/bin/python" -m ensurepip --upgrade >/dev/null
    fi
}
