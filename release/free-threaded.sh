#!/usr/bin/env bash
# Free-threaded CPythons (3.13t, 3.14t, 3.15t), which Debian does not
# package: each is built from Debian's own source package of that CPython
# (its upstream tree, without Debian's patches), fetched with
# apt-get source inside the unstable root (release/roots.sh) from a deb-src
# line added there, configured with --disable-gil and without PGO, and
# installed under build/free-threaded/VERSIONt. It runs inside that root (it
# links the root's libraries); the source tree is at the same path there, so
# the interpreter's path is the same inside and out. A build is kept while
# the source version and the configure line it was made with stay the same.
#
#   release/free-threaded.sh [VERSION...]   default: 3.13 3.14 3.15; prints
#                                           each interpreter's path
# FREE_THREADED_JOBS: make's jobs (default: every CPU). One build took 268 s
# on 2 CPUs (FREE_THREADED_JOBS=2 taskset -c 0,1), 39 s on 15.
# Sourced by build-wheels.sh and test-platforms.sh for its functions.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/release/roots.sh"
FREE_THREADED_DIR="$ROOT/build/free-threaded"
FREE_THREADED_ROOT=unstable-amd64
# No PGO and no LTO: the tests need an interpreter, not its best speed.
FREE_THREADED_CONFIGURE="--disable-gil --with-system-libmpdec --with-ensurepip=no"

# VERSION [tsan]: tsan, an interpreter built with ThreadSanitizer too.
free_threaded_python() { echo "$FREE_THREADED_DIR/$1t${2:+-$2}/bin/python$1t"; }

# Where apt-get source looks: unstable, the root's own suite, and trixie,
# whose CPython 3.13 is the newest source this machine's package cache
# serves whole (the pool files of unstable's and testing's python3.14 and
# python3.15 answer 404 here). Package lists once per root.
FREE_THREADED_SUITES="unstable trixie"

free_threaded_sources() {
    in_root "$FREE_THREADED_ROOT" sh -ec '
        list=/etc/apt/sources.list.d/deb-src.list mirror="$1" suites="$2"
        line() { for suite in $suites; do echo "deb-src $mirror $suite main"; done; }
        [ "$(cat "$list" 2>/dev/null)" = "$(line)" ] && exit 0
        line >"$list.new"
        mv "$list.new" "$list"
        apt-get -o Acquire::Check-Valid-Until=false update -qq
    ' sh "$MIRROR" "$FREE_THREADED_SUITES"
}

build_free_threaded() {
    local version="$1" prefix="$FREE_THREADED_DIR/$1t${2:+-$2}" jobs="${FREE_THREADED_JOBS:-$(nproc)}" start=$SECONDS
    local configure="$FREE_THREADED_CONFIGURE"
    [ "${2:-}" != tsan ] || configure="$configure --with-thread-sanitizer"
    make_root "$FREE_THREADED_ROOT"
    free_threaded_sources
    in_root "$FREE_THREADED_ROOT" sh -ec '
        version="$1" prefix="$2" work="$3" jobs="$4" configure="$5"
        python="$prefix/bin/python${version}t"
        # The newest source version of this CPython whose files download.
        rm -rf "$work"
        mkdir -p "$work"
        cd "$work"
        fetched=
        for source_version in $(apt-cache showsrc "python$version" | sed -n "s/^Version: //p" | sort -rV); do
            stamp="$source_version upstream $configure"
            if [ -x "$python" ] && [ "$(cat "$prefix.done" 2>/dev/null)" = "$stamp" ]; then
                cd / && rm -rf "$work"
                exit 0
            fi
            if apt-get -o APT::Sandbox::User=root source --download-only -qq "python$version=$source_version" \
                    >fetch.log 2>&1; then
                fetched="$source_version"
                break
            fi
            rm -f ./*.dsc ./*.tar.*
        done
        if [ -z "$fetched" ]; then
            grep -E "^E:|Err" fetch.log 2>/dev/null | head -5 >&2
            echo "no Debian source of python$version could be fetched" >&2
            exit 1
        fi
        echo "== building CPython ${version}t from Debian source python$version $fetched"
        rm -rf "$prefix" "$prefix.done"
        # The upstream tree the source package holds, without the patches of
        # Debian: they fit its layout under /usr (site.py then misses the
        # site-packages of a free-threaded venv, and ensurepip is turned off).
        dpkg-source -x --no-check --skip-patches ./*.dsc source >/dev/null
        mkdir source/build
        cd source/build
        ../configure --prefix="$prefix" $configure >configure.log 2>&1 || { tail -30 configure.log; exit 1; }
        make -j"$jobs" >make.log 2>&1 || { tail -30 make.log; exit 1; }
        make altinstall >install.log 2>&1 || { tail -30 install.log; exit 1; }
        "$python" -c "import sys; assert not sys._is_gil_enabled()"
        # What the tests need of it: a venv with pip.
        "$python" -m venv "$work/venv"
        "$work/venv/bin/python" -m pip --version >/dev/null
        echo "$stamp" >"$prefix.done"
        cd / && rm -rf "$work"
    ' sh "$version" "$prefix" "$FREE_THREADED_DIR/src-$version${2:+-$2}" "$jobs" "$configure"
    echo "== CPython ${version}t ready in $((SECONDS - start)) s"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    versions=("$@")
    [ ${#versions[@]} -gt 0 ] || versions=(3.13 3.14 3.15)
    for version in "${versions[@]}"; do
        build_free_threaded "$version" >&2
        free_threaded_python "$version"
    done
fi
