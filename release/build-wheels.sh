#!/usr/bin/env bash
# Builds the manylinux_2_28 wheels of vessik_py, x86_64 and aarch64 for
# CPython 3.11 to 3.15, into dist/, confirms each tag with `auditwheel show`
# and checks each wheel where an interpreter for it exists here: install into
# a fresh venv, import, one call against the simulator (which runs on this
# host, outside any root), and for x86_64 `mypy.stubtest`. Ends with a table.
#
# How: zig (PyPI's ziglang, release/toolchain.sh) compiles for glibc 2.28 from
# any host and links its own C++ runtime statically, so a wheel needs nothing
# from the system but libc. The core is compiled once per machine and each
# CPython's build compiles only the modules and links that archive. CPython
# 3.11 to 3.13 come from this machine (find_pythons); 3.14 and 3.15 from
# Debian unstable in a root (release/roots.sh), where their builds run. The
# aarch64 wheels are built by the same x86_64 interpreters against the headers
# of Debian's arm64 CPythons (bookworm 3.11, trixie 3.13, unstable 3.14 and
# 3.15) and checked under qemu-user in those roots. Debian has no CPython 3.12
# in any suite: its aarch64 wheel is built against 3.12's own headers from
# this machine (the CPython API and pyconfig.h's sizes are the same on both
# 64-bit Linux machines) and is checked by its tag only.
#
# Free-threaded CPythons (a VERSION such as 3.13t) are built from Debian's
# sources in the unstable root by release/free-threaded.sh, their wheels
# built and checked there, for x86_64 only: an aarch64 interpreter would have
# to be built under emulation (see docs/guides/platforms-free-threaded.md).
#
#   release/build-wheels.sh [VERSION...]   default: 3.11 3.12 3.13 3.14 3.15
# WHEEL_ARCHS="x86_64" (or "aarch64") builds for one machine only; two such
# runs, one per machine, can run at once.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
source "$ROOT/release/roots.sh"
source "$ROOT/release/toolchain.sh"
source "$ROOT/release/free-threaded.sh"
WORK="$ROOT/build/wheels"
DIST="$ROOT/dist"
read -r -a ARCHS <<<"${WHEEL_ARCHS:-x86_64 aarch64}"
SIM_DEVICES=2
VERSIONS=("$@")
# FREE_THREADED_VERSIONS: the free-threaded CPythons of a run without
# VERSIONs (x86_64 only). 3.13t by default: the newest whose Debian source
# this machine's package cache serves (release/free-threaded.sh).
read -r -a FREE_VERSIONS <<<"${FREE_THREADED_VERSIONS-3.13t}"
[ ${#VERSIONS[@]} -gt 0 ] || VERSIONS=(3.11 3.12 3.13 3.14 3.15 "${FREE_VERSIONS[@]}")

# The Debian root that holds CPython `version` for `arch`, if any.
debian_root() {
    local arch="$1" version="$2" name
    case "$arch:$version" in
        x86_64:*t) echo "$FREE_THREADED_ROOT"; return 0 ;;
        *t) return 1 ;;
    esac
    for name in unstable-amd64 bookworm-arm64 trixie-arm64 unstable-arm64; do
        case "$arch:$name" in x86_64:*-amd64 | aarch64:*-arm64) ;; *) continue ;; esac
        # Not grep -q: it stops reading at the first match, and under pipefail
        # the writer's broken pipe then fails the test for every version but
        # a root's last.
        root_pythons "$name" | grep -x "$version" >/dev/null && { echo "$name"; return 0; }
    done
    return 1
}

# A Debian CPython's headers as one folder: its pyconfig.h lives under the
# machine's multiarch folder, which a cross compiler does not search.
stage_headers() {
    local name="$1" arch="$2" version="$3" dir staged
    dir="$(root_path "$name")/usr/include"
    staged="$WORK/headers/$arch-$version/python$version"
    rm -rf "$staged"
    mkdir -p "$(dirname "$staged")"
    cp -r "$dir/python$version" "$staged"
    cp "$dir/$arch-linux-gnu/python$version/pyconfig.h" "$staged/pyconfig.h"
    echo "$staged"
}

host_python() {
    find_pythons | awk -v v="$1" '$1 == v { print $2 }'
}

# The core for `arch`, compiled once for every CPython's wheel: it does not
# depend on the interpreter. Prints the archive.
core_archive() {
    local arch="$1" dir="$WORK/core-$1"
    "$TOOLCHAIN/bin/cmake" -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$TOOLCHAIN/bin/ninja" \
        -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN/$arch-linux-gnu.2.28/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DVESSIK_BUILD_TESTS=OFF -DVESSIK_BUILD_PYTHON=OFF >&2
    "$TOOLCHAIN/bin/cmake" --build "$dir" --target vessik_core >&2
    echo "$dir/libvessik_core.a"
}

# Builds the raw wheel of `version` for `arch` into RAW.
build_raw() {
    local arch="$1" version="$2" python include name core
    RAW="$WORK/$version/raw-$arch"
    core="${CORES[$arch]}"
    python="$(host_python "$version")"
    if [ "${version%t}" != "$version" ]; then
        [ "$arch" = x86_64 ] || { echo "no free-threaded CPython $version for $arch here" >&2; return 1; }
        python="$(free_threaded_python "${version%t}")"
        include="$(dirname "$python")/../include/python$version"
        in_root "$FREE_THREADED_ROOT" bash "$ROOT/release/build-one-wheel.sh" "$arch" "$python" "$include" "$RAW" "$core"
        return
    fi
    if name="$(debian_root "$arch" "$version")"; then
        include="$(stage_headers "$name" "$arch" "$version")"
    elif [ -n "$python" ]; then
        include="$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
    else
        echo "no headers of CPython $version for $arch" >&2
        return 1
    fi
    if [ -n "$python" ]; then
        bash "$ROOT/release/build-one-wheel.sh" "$arch" "$python" "$include" "$RAW" "$core"
    else
        name="$(debian_root x86_64 "$version")"
        in_root "$name" bash "$ROOT/release/build-one-wheel.sh" "$arch" "/usr/bin/python$version" "$include" "$RAW" "$core"
    fi
}

# A wheel's interpreter and ABI tags: cp313-cp313 for 3.13, cp313-cp313t for
# 3.13t, so that one version's wheel never matches the other's.
wheel_tags() {
    local bare="${1%t}"
    echo "cp${bare/./}-cp${1/./}"
}

# auditwheel tags the wheel with the oldest glibc its symbols allow (it takes
# a --plat of this machine's architecture only), the manylinux_2_28 tag is
# added beside it, and `show` must find the wheel consistent with glibc 2.28
# or older.
repair() {
    local arch="$1" version="$2" plat="manylinux_2_28_$1" repaired
    rm -f "$DIST"/vessik_py-*-"$(wheel_tags "$version")"-*"$arch".whl
    [ -d "$RAW" ] || return 1
    PATH="$TOOLCHAIN/bin:$PATH" "$TOOLCHAIN/bin/auditwheel" repair --plat auto -w "$DIST" "$RAW"/vessik_py-*.whl
    repaired="$(ls "$DIST"/vessik_py-*-"$(wheel_tags "$version")"-*"$arch".whl)"
    case "$repaired" in
        *"$plat"*) ;;
        *) "$TOOLCHAIN/bin/python" -m wheel tags --remove --platform-tag "+$plat" "$repaired" >/dev/null ;;
    esac
    WHEEL="$(ls "$DIST"/vessik_py-*-"$(wheel_tags "$version")"-*"$plat"*.whl)"
    "$TOOLCHAIN/bin/auditwheel" show "$WHEEL" | python3 -c '
import re, sys
report = sys.stdin.read()
found = re.search(r"platform tag:\s*\"manylinux_2_(\d+)_(\w+)\"", report)
if not found or int(found.group(1)) > 28 or found.group(2) != sys.argv[1]:
    sys.exit(report + "\nauditwheel show does not find the wheel consistent with manylinux_2_28_" + sys.argv[1])
print(f"auditwheel show: consistent with manylinux_2_{found.group(1)}_{found.group(2)}")
' "$arch"
}

start_simulator() {
    local log="$1"
    (cd "$ROOT" && exec python3 -m hdcsim --port 0 --devices "$SIM_DEVICES") >"$log" 2>&1 &
    SIM_PID=$!
    for _ in $(seq 100); do
        grep -q "listening on" "$log" && break
        sleep 0.1
    done
    SIM_ADDRESS="$(sed -n 's/^hdcsim listening on //p' "$log" | head -1)"
    [ -n "$SIM_ADDRESS" ] || { cat "$log" >&2; echo "simulator did not start" >&2; return 1; }
}

stop_simulator() {
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
}

# Installs `wheel` into a fresh venv of `python` (a path inside root `name`,
# or on this host without one), imports it and lists the simulator's devices;
# with `stubtest`, also checks the stubs against the module.
check_wheel() {
    local wheel="$1" python="$2" name="$3" stubtest="$4" check run=() status=0
    check="$(mktemp -d -p /tmp wheelcheck.XXXXXX)"
    chmod 755 "$check"
    cp "$wheel" "$check/"
    [ -n "$name" ] && run=(in_root "$name")
    start_simulator "$check/sim.log"
    "${run[@]}" sh -ec '
        check="$1" python="$2" address="$3" devices="$4" stubtest="$5"
        cd "$check"
        "$python" -m venv venv
        venv/bin/python -m pip install -q ./vessik_py-*.whl
        venv/bin/python - "$address" "$check/venv" "$devices" <<PY
import platform, sys, sysconfig
import vessik, vessik_py

address, venv, devices = sys.argv[1], sys.argv[2], int(sys.argv[3])
assert vessik_py.__file__.startswith(venv), vessik_py.__file__
targets = vessik_py.HdcClient(address).list_targets()
assert targets == [f"DEV{n:013d}" for n in range(1, devices + 1)], targets
# A free-threaded CPython keeps the interpreter lock off with both modules in.
assert not (sysconfig.get_config_var("Py_GIL_DISABLED") and sys._is_gil_enabled()), "the interpreter lock is on"
print("import and list_targets ok:", platform.machine(), sys.version.split()[0], vessik_py.__file__)
PY
        if [ "$stubtest" = 1 ]; then
            venv/bin/python -m pip install -q mypy
            venv/bin/python -m mypy.stubtest vessik_py
        fi
    ' sh "$check" "$python" "$SIM_ADDRESS" "$SIM_DEVICES" "$stubtest" || status=$?
    stop_simulator
    rm -rf "$check"
    return "$status"
}

# Checks the wheel of `version` for `arch` where an interpreter for it exists;
# sets CHECKED.
check_where_possible() {
    local arch="$1" version="$2" python name
    python="$(host_python "$version")"
    if [ "${version%t}" != "$version" ]; then
        # No stubtest: the stubs are every wheel's, checked with the others.
        check_wheel "$WHEEL" "$(free_threaded_python "${version%t}")" "$FREE_THREADED_ROOT" 0
        CHECKED="installed, imported, called, lock off ($FREE_THREADED_ROOT)"
    elif [ "$arch" = "$(uname -m)" ] && [ -n "$python" ]; then
        check_wheel "$WHEEL" "$python" "" 1
        CHECKED="installed, imported, called, stubtest"
    elif name="$(debian_root "$arch" "$version")"; then
        local stubtest=0
        [ "$arch" = "$(uname -m)" ] && stubtest=1
        check_wheel "$WHEEL" "/usr/bin/python$version" "$name" "$stubtest"
        CHECKED="installed, imported, called ($name$([ "$arch" = "$(uname -m)" ] || echo ", qemu"))"
        if [ "$stubtest" = 1 ]; then CHECKED="$CHECKED, stubtest"; fi
    else
        CHECKED="tag only: no CPython $version for $arch here"
    fi
}

roots=()
for version in "${VERSIONS[@]}"; do
    for arch in "${ARCHS[@]}"; do
        name="$(debian_root "$arch" "$version")" && roots+=("$name")
    done
done
make_roots $(printf '%s\n' "${roots[@]}" | sort -u)
for version in "${VERSIONS[@]}"; do
    if [ "${version%t}" != "$version" ] && [[ " ${ARCHS[*]} " == *" x86_64 "* ]]; then
        build_free_threaded "${version%t}"
    fi
done
mkdir -p "$WORK" "$DIST"
declare -A CORES
for arch in "${ARCHS[@]}"; do
    zig_target "$arch-linux-gnu.2.28" >/dev/null
    echo "== the core for $arch"
    CORES[$arch]="$(core_archive "$arch")"
done

SUMMARY=()
# One line per wheel for release/test-platforms.sh's table.
ROWS_FILE="$WORK/summary-$(IFS=-; echo "${ARCHS[*]}").txt"
: >"$ROWS_FILE"
for version in "${VERSIONS[@]}"; do
    for arch in "${ARCHS[@]}"; do
        # aarch64 free-threaded wheels are the hosted CI's (cibuildwheel).
        [ "${version%t}" = "$version" ] || [ "$arch" = x86_64 ] || continue
        echo "== CPython $version, $arch"
        start=$SECONDS
        build_raw "$arch" "$version"
        repair "$arch" "$version"
        built=$((SECONDS - start))
        check_where_possible "$arch" "$version"
        SUMMARY+=("$(printf '%-58s %9s bytes  built in %4d s  %s' "$(basename "$WHEEL")" \
            "$(stat -c %s "$WHEEL")" "$built" "$CHECKED")")
        echo "linux $arch manylinux_2_28|CPython $version|wheel|$CHECKED|pass|$((SECONDS - start))" >>"$ROWS_FILE"
    done
done

echo "== wheels in $DIST"
printf '%s\n' "${SUMMARY[@]}"
