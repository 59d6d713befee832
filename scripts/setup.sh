#!/usr/bin/env bash
# Prepares everything tallyloom needs on a fresh machine, idempotently:
#   1. a CPython interpreter: 3.14 by default (the one on PATH, or a private one provisioned
#      once), or any CPython 3.11 to 3.14 named with --python or TALLYLOOM_PYTHON,
#   2. a virtual environment in .venv with the project built and installed, with its extras,
#   3. the Debian packages of the native checks (doctest) and of the C++ lint (clang-tidy).
#
# Usage: setup.sh [--python PYTHON] [--extras LIST]
#   --python PYTHON  the interpreter, a command on PATH or a path (python3.11,
#                    /usr/bin/python3.12, ...); an existing .venv of another version is remade
#   --extras LIST    the project's extras to install, comma-separated (default: test,lint, a
#                    developer's set-up; the demo needs only rich); "" for none
#
# Environment overrides:
#   TALLYLOOM_PYTHON        as --python
#   TALLYLOOM_PY314_PREFIX  where a private CPython 3.14 is provisioned
#                           (default: ~/.cache/tallyloom/python3.14)
#   TALLYLOOM_VENV          the virtual environment (default: <project>/.venv)
#   CI                      set (and not false or 0): compiler warnings fail the build
set -euo pipefail

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${TALLYLOOM_PY314_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/tallyloom/python3.14}
venv=${TALLYLOOM_VENV:-$project_root/.venv}
requested=${TALLYLOOM_PYTHON:-}
extras=test,lint

while [ $# -gt 0 ]; do
    case $1 in
        --python) requested=${2:?--python needs an interpreter} && shift 2 ;;
        --python=*) requested=${1#--python=} && shift ;;
        --extras) extras=${2?--extras needs a list} && shift 2 ;;
        --extras=*) extras=${1#--extras=} && shift ;;
        *)
            printf 'usage: %s [--python PYTHON] [--extras LIST]\n' "$0" >&2
            exit 2
            ;;
    esac
done

# Each line says how long the set-up has run, so a slow step shows itself.
say() { printf '[setup %3ds] %s\n' "$SECONDS" "$*"; }
die() {
    printf '[setup] error: %s\n' "$*" >&2
    exit 1
}

# shellcheck source=scripts/python-env.sh
. "$project_root/scripts/python-env.sh"

can_apt() { [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; }

apt_install() {
    local command=$1 package=$2
    say "installing $package"
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >/dev/null
    command -v "$command" >/dev/null 2>&1 || die "installing '$package' did not provide '$command'"
}

need_command() {
    local command=$1 package=$2
    command -v "$command" >/dev/null 2>&1 && return 0
    can_apt || die "'$command' is required to provision CPython 3.14; install the Debian package '$package', put a python3.14 on PATH, or name another interpreter with --python"
    apt_install "$command" "$package"
}

# The HTML report's test loads it in Debian's headless Chromium; without root it is skipped
# (and fails in CI).
install_browser() {
    command -v chromium >/dev/null 2>&1 && return 0
    if can_apt; then
        apt_install chromium chromium
    else
        say "no chromium: the HTML report's browser test is skipped (install Debian's package 'chromium')"
    fi
}

# debootstrap's stages, and a count of the packages it fetches, out of its many lines.
show_debootstrap_stages() {
    local line fetched=0
    while IFS= read -r line; do
        case $line in
            "I: Retrieving "[a-z0-9]*)
                fetched=$((fetched + 1))
                [ $((fetched % 25)) -ne 0 ] || say "  fetched $fetched packages"
                ;;
            "I: Retrieving "* | "I: Validating Packages"* | "I: Resolving"* | "I: Installing core"* | \
                "I: Unpacking required"* | "I: Configuring required"* | "I: Unpacking the base"* | \
                "I: Configuring the base"*)
                line=${line#I: }
                line=${line% }
                say "  ${line%%...*}"
                ;;
        esac
    done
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
        say "provisioning CPython 3.14 into $prefix from Debian unstable's packages (once; a minute or more)"
        if ! debootstrap --variant=minbase --include=python3.14-venv,libpython3.14-dev sid "$staging" \
            2>&1 | tee "$prefix.log" | show_debootstrap_stages; then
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
    [ "$(supported_version "$prefix/usr/bin/python3.14")" = 3.14 ] \
        || die "the provisioned interpreter in $prefix does not run"
}

# Sets $python: the interpreter asked for, or CPython 3.14.
find_python() {
    local candidate
    if [ -n "$requested" ]; then
        candidate=$(command -v "$requested" 2>/dev/null || true)
        [ -n "$candidate" ] || die "no interpreter '$requested' (a command on PATH or a path)"
        [ -n "$(supported_version "$candidate")" ] \
            || die "$candidate is not a CPython 3.11 to 3.14 with the venv module"
        say "using $candidate ($(supported_version "$candidate"))"
        python=$candidate
        return
    fi
    candidate=$(command -v python3.14 2>/dev/null || true)
    if [ -n "$candidate" ] && [ "$(supported_version "$candidate")" = 3.14 ]; then
        say "using $candidate from PATH"
        python=$candidate
        return
    fi
    candidate="$prefix/usr/bin/python3.14"
    if [ -x "$candidate" ] && [ "$(supported_version "$candidate")" = 3.14 ]; then
        say "using provisioned $candidate"
    else
        provision_python
    fi
    python=$candidate
}

# An existing environment is kept unless another interpreter version is asked for.
venv_reusable() {
    local version
    [ -x "$venv/bin/python" ] || return 1
    version=$(supported_version "$venv/bin/python")
    [ -n "$version" ] && "$venv/bin/python" -m pip --version >/dev/null 2>&1 || return 1
    [ -z "$requested" ] || [ "$version" = "$(supported_version "$python")" ]
}

make_venv() {
    say "creating virtual environment $venv"
    new_venv "$python" "$venv" \
        || die "no virtual environment with pip from $python; install pip (or its venv package) for it"
}

# pip's and the compiler's steps out of pip's verbose output: each download with its size, the
# build's configuration, and each compile step as ninja reports it, when it ends.
show_install_steps() {
    {
        sed -u -n -E \
            -e 's/^ *Downloading ([A-Za-z0-9_.]+-[^-]+)-[^ ]* \((.*)\)$/  downloading \1 (\2)/p' \
            -e 's/^ *\*\*\* Configuring CMake.*/  configuring the build/p' \
            -e 's/^ *\*\*\* Building project with .*/  compiling (each step shown as it ends)/p' \
            -e 's/^ *(\[[0-9]+\/[0-9]+\] .*)/  \1/p' \
            -e 's/^Installing collected packages: .*/  installing the packages/p' \
            | while IFS= read -r line; do say "$line"; done
    } || true
}

install_project() {
    say "installing build tools"
    "$venv/bin/python" -m pip install --disable-pip-version-check \
        'scikit-build-core>=0.10' 'pybind11>=3' cmake ninja 2>&1 | show_install_steps \
        || die "installing the build tools failed"
    # CI fails on any compiler warning; the setting is passed either way, since the build
    # folder would otherwise keep what the last build used.
    local werror=ON
    case "${CI:-}" in "" | 0 | false | False | FALSE) werror=OFF ;; esac
    local log="$venv/tallyloom-build.log"
    say "building and installing tallyloom${extras:+ with [$extras]} (warnings as errors: $werror; log: $log)"
    # No build isolation: the tools above are reused, and the build folder stays warm.
    if ! SKBUILD_CMAKE_DEFINE="TALLYLOOM_WARNINGS_AS_ERRORS=$werror${SKBUILD_CMAKE_DEFINE:+;$SKBUILD_CMAKE_DEFINE}" \
        "$venv/bin/python" -m pip install --verbose --disable-pip-version-check \
        --no-build-isolation "$project_root${extras:+[$extras]}" 2>&1 | tee "$log" | show_install_steps; then
        tail -n 40 "$log" >&2
        die "building or installing tallyloom failed (the full log: $log)"
    fi
}

# Installed where apt-get may run; elsewhere a note says what the native checks and lint lack.
system_packages() {
    local package missing=()
    for package in doctest-dev clang-tidy; do
        dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'ok installed' \
            || missing+=("$package")
    done
    [ "${#missing[@]}" -ne 0 ] || return 0
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        say "note: the native checks and the C++ lint need the Debian packages: ${missing[*]}"
        return 0
    fi
    say "installing ${missing[*]}"
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null \
        || die "installing ${missing[*]} failed"
}

system_packages
if [ -z "$requested" ] && venv_reusable; then
    say "reusing virtual environment $venv"
else
    find_python
    if venv_reusable; then
        say "reusing virtual environment $venv"
    else
        make_venv
    fi
fi
install_project
case ",$extras," in *,test,*) install_browser ;; esac
say "ready: $venv/bin/python ($("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])'))"
