#!/usr/bin/env bash
# Builds one linux wheel of vessik_py with zig for glibc 2.28 (see
# build-wheels.sh, which runs it on this host or inside a Debian root).
#
#   release/build-one-wheel.sh ARCH PYTHON INCLUDE_DIR OUT_DIR [CORE_ARCHIVE]
# ARCH x86_64 or aarch64; PYTHON an x86_64 CPython of the wheel's version that
# runs the build; INCLUDE_DIR the headers of the CPython the wheel is for;
# CORE_ARCHIVE the core, compiled beforehand for ARCH by the same toolchain.
# For aarch64 the build interpreter is told it builds for another machine the
# way CPython's own cross builds are: _PYTHON_HOST_PLATFORM names the platform
# and a sysconfigdata module of its own gives the aarch64 SOABI and suffix.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
arch="$1" python="$2" include="$3" out="$4" core="${5:-}"
# 3.13t for a free-threaded CPython: its wheels build apart from 3.13's.
version="$("$python" -c 'import sys; print("%d.%d%s" % (*sys.version_info[:2], sys.abiflags))')"
here="$ROOT/build/wheels/$version"
# One build venv per machine: test-platforms.sh builds both machines' wheels at once.
tools="$here/tools-$arch"
toolchain_file="$ROOT/build/toolchain/$arch-linux-gnu.2.28/toolchain.cmake"
[ -f "$toolchain_file" ] || { echo "no toolchain file $toolchain_file (release/toolchain.sh makes it)" >&2; exit 1; }

[ -x "$tools/bin/python" ] || "$python" -m venv "$tools"
[ -f "$tools/.installed" ] || {
    "$tools/bin/python" -m pip install -q "scikit-build-core>=0.8" cmake ninja
    touch "$tools/.installed"
}

if [ "$arch" != "$(uname -m)" ]; then
    cross="$here/cross-$arch"
    mkdir -p "$cross"
    "$tools/bin/python" - "$cross" "$arch" <<'PY'
import os, sys, sysconfig
folder, arch = sys.argv[1], sys.argv[2]
host = os.uname().machine
build_time_vars = dict(sysconfig.get_config_vars())
for key in ("SOABI", "EXT_SUFFIX", "MULTIARCH", "HOST_GNU_TYPE", "BUILD_GNU_TYPE"):
    if isinstance(build_time_vars.get(key), str):
        build_time_vars[key] = build_time_vars[key].replace(host, arch)
with open(os.path.join(folder, f"_sysconfigdata_vessik_{arch}.py"), "w") as module:
    module.write(f"build_time_vars = {build_time_vars!r}\n")
PY
    export _PYTHON_HOST_PLATFORM="linux-$arch"
    export _PYTHON_SYSCONFIGDATA_NAME="_sysconfigdata_vessik_$arch"
    export PYTHONPATH="$cross"
fi

rm -rf "$out"
# -s: the modules are stripped as they are linked. CMake's install strips only with a
# strip tool, which a Debian root that builds the wheel need not have.
"$tools/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$out" \
    -C build-dir="$here/cmake-$arch" \
    -C cmake.define.CMAKE_TOOLCHAIN_FILE="$toolchain_file" \
    -C cmake.define.CMAKE_MODULE_LINKER_FLAGS=-s \
    -C cmake.define.Python_INCLUDE_DIR="$include" \
    -C cmake.define.VESSIK_CORE_ARCHIVE="$core" \
    "$ROOT"
