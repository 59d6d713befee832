#!/usr/bin/env bash
# Prepares everything tallyloom needs on a fresh machine, idempotently:
#   1. a CPython 3.14 interpreter (the one on PATH, or a private one provisioned once),
#   2. a virtual environment in .venv with the project installed and its test and lint tools.
#
# Environment overrides:
#   TALLYLOOM_PY314_PREFIX  where a private CPython 3.14 is provisioned
#                           (default: ~/.cache/tallyloom/python3.14)
#   TALLYLOOM_VENV          the virtual environment (default: <project>/.venv)
#   CI                      set (and not false or 0): compiler warnings fail the build
set -euo pipefail

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${TALLYLOOM_PY314_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/tallyloom/python3.14}
venv=${TALLYLOOM_VENV:-$project_root/.venv}

say() { printf '[setup] %s\n' "$*"; }
die() {
    printf '[setup] error: %s\n' "$*" >&2
    exit 1
}

interpreter_works() {
    "$1" -c 'import sys, venv; assert sys.version_info[:2] == (3, 14)' >/dev/null 2>&1
}

need_command() {
    local command=$1 package=$2
    command -v "$command" >/dev/null 2>&1 && return 0
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        die "'$command' is required to provision CPython 3.14; install the Debian package '$package' or put a python3.14 on PATH"
    fi
    say "installing $package"
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >/dev/null
    command -v "$command" >/dev/null 2>&1 || die "installing '$package' did not provide '$command'"
}

# Debian unstable ships CPython 3.14; it is unpacked into a private root and its
# interpreter is pointed at that root's loader and libraries, so the host stays untouched.
provision_python() {
    need_command patchelf patchelf
    local staging="$prefix.partial"
    mkdir -p "$(dirname "$prefix")"
    # A finished download is kept, so an interrupted set-up resumes after it.
    if [ ! -e "$staging/.unpacked" ]; then
        need_command debootstrap debootstrap
        rm -rf "$staging"
        say "provisioning CPython 3.14 into $prefix (Debian unstable packages; takes a few minutes)"
        if ! debootstrap --variant=minbase --include=python3.14-venv,libpython3.14-dev sid "$staging" \
            >"$prefix.log" 2>&1; then
            tail -n 20 "$prefix.log" >&2
            die "debootstrap failed (full log: $prefix.log)"
        fi
        touch "$staging/.unpacked"
    fi

    local interpreter="$staging/usr/bin/python3.14"
    [ -x "$interpreter" ] || die "debootstrap did not install $interpreter"
    local config multiarch loader
    config=$(ls "$staging"/usr/include/*/python3.14/pyconfig.h 2>/dev/null | head -n 1 || true)
    [ -n "$config" ] || die "no multiarch pyconfig.h for python3.14 in $staging/usr/include"
    multiarch=$(basename "$(dirname "$(dirname "$config")")")
    loader=$(ls "$staging/usr/lib/$multiarch"/ld-linux*.so* "$staging"/usr/lib64/ld-linux*.so* 2>/dev/null \
        | head -n 1 || true)
    [ -n "$loader" ] || die "no dynamic loader for $multiarch in $staging"

    # Paths are final ($prefix), since the staging folder is renamed below.
    patchelf --set-interpreter "${loader/#$staging/$prefix}" \
        --force-rpath --set-rpath "$prefix/usr/lib/$multiarch:$prefix/usr/lib" "$interpreter"

    # Debian's pyconfig.h only forwards to the multiarch copy, which compilers outside
    # the root cannot find; put the real header in its place.
    cp "$config" "$staging/usr/include/python3.14/pyconfig.h"

    rm -rf "$prefix"
    mv "$staging" "$prefix"
    interpreter_works "$prefix/usr/bin/python3.14" || die "the provisioned interpreter in $prefix does not run"
}

find_python() {
    local candidate
    candidate=$(command -v python3.14 2>/dev/null || true)
    if [ -n "$candidate" ] && interpreter_works "$candidate"; then
        say "using $candidate from PATH"
        python=$candidate
        return
    fi
    candidate="$prefix/usr/bin/python3.14"
    if [ -x "$candidate" ] && interpreter_works "$candidate"; then
        say "using provisioned $candidate"
    else
        provision_python
    fi
    python=$candidate
}

make_venv() {
    if [ -x "$venv/bin/python" ] && interpreter_works "$venv/bin/python" \
        && "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
        say "reusing virtual environment $venv"
        return
    fi
    say "creating virtual environment $venv"
    rm -rf "$venv"
    "$python" -m venv --without-pip "$venv"
    local wheel
    wheel=$(ls "$(dirname "$(dirname "$python")")"/share/python-wheels/pip-*.whl 2>/dev/null | head -n 1 || true)
    if [ -n "$wheel" ]; then
        "$venv/bin/python" "$wheel/pip" install --quiet --no-index "$wheel"
    else
        "$venv/bin/python" -m ensurepip --upgrade >/dev/null \
            || die "$python has neither Debian's pip wheel nor ensurepip; install pip for it"
    fi
}

install_project() {
    say "installing build tools"
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
        'scikit-build-core>=0.10' 'pybind11>=3' cmake ninja
    # CI fails on any compiler warning; the setting is passed either way, since the build
    # folder would otherwise keep what the last build used.
    local werror=ON
    case "${CI:-}" in "" | 0 | false | False | FALSE) werror=OFF ;; esac
    local log="$venv/tallyloom-build.log"
    say "building and installing tallyloom with its test and lint tools (warnings as errors: $werror)"
    say "compiling, each step shown as it starts (the full log: $log)"
    # No build isolation: the tools above are reused, and the build folder stays warm.
    if ! SKBUILD_CMAKE_DEFINE="TALLYLOOM_WARNINGS_AS_ERRORS=$werror${SKBUILD_CMAKE_DEFINE:+;$SKBUILD_CMAKE_DEFINE}" \
        "$venv/bin/python" -m pip install --verbose --disable-pip-version-check \
        --no-build-isolation "$project_root[test,lint]" 2>&1 | tee "$log" | show_build_steps; then
        tail -n 40 "$log" >&2
        die "building or installing tallyloom failed (the full log: $log)"
    fi
}

# The compiler's steps ("[3/16] Building CXX object ...") out of pip's verbose output.
show_build_steps() {
    { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' | sed -u 's/^ */[setup]   /'; } || true
}

find_python
make_venv
install_project
say "ready: $venv/bin/python ($("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])'))"
