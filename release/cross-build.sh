#!/usr/bin/env bash
# The core for the systems this machine cannot run natively, built with zig
# (release/toolchain.sh):
#   windows   the core and its C++ tests for x86_64 Windows, GoogleTest built
#             for it from the sources Debian's libgtest-dev ships, and the
#             tests run under wine; and both modules compiled for it
#             (compile only) against the headers of CPython's own source;
#   macos     the core and both modules compiled for macOS x86_64 and arm64
#             (compile only: nothing here runs them), against the headers
#             of the CPython that runs the toolchain; only their pyconfig.h
#             is this machine's own, and the module uses none of its tests.
#
#   release/cross-build.sh windows | macos ARCH
# Sourced by test-platforms.sh for its functions.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
source "$ROOT/release/toolchain.sh"
CROSS="$ROOT/build/cross"
WINDOWS_TARGET=x86_64-windows-gnu
CROSS_APT=(libgtest-dev wine64)

# GoogleTest for Windows, installed into build/cross/gtest-windows.
windows_gtest() {
    local toolchain_file="$1" prefix="$CROSS/gtest-windows"
    [ -f "$prefix/.done" ] && return 0
    cmake -S /usr/src/googletest -B "$CROSS/gtest-windows-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=ON >/dev/null
    cmake --build "$CROSS/gtest-windows-build" -j2
    cmake --install "$CROSS/gtest-windows-build" >/dev/null
    touch "$prefix/.done"
}

windows_tests() {
    apt_install "${CROSS_APT[@]}"
    local toolchain_file tree="$CROSS/windows"
    toolchain_file="$(zig_target "$WINDOWS_TARGET")"
    PATH="$TOOLCHAIN/bin:$PATH"
    windows_gtest "$toolchain_file"
    export WINEDEBUG=-all WINEPREFIX="$CROSS/wine"
    # Test discovery runs the test program under wine: at test time, not
    # while building, so a slow first start of wine cannot fail the build.
    cmake -S "$ROOT" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" \
        -DVESSIK_BUILD_PYTHON=OFF -DVESSIK_BUILD_TESTS=ON -DGTest_DIR="$CROSS/gtest-windows/lib/cmake/GTest" \
        -DCMAKE_CROSSCOMPILING_EMULATOR=wine -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
    cmake --build "$tree" -j2 --target vessik_tests
    wine "$tree/tests/cpp/vessik_tests.exe"
}

# Compiles SOURCES (paths in the tree) for zig's TARGET into objects in OUT,
# two files at a time as the other builds do, with the include folders in
# INCLUDES (a list separated by spaces).
compile_objects() {
    local target="$1" out="$2" includes="$3"
    shift 3
    mkdir -p "$out"
    printf '%s\0' "$@" | xargs -0 -P 2 -I{} sh -c '
        compiler="$1" root="$2" out="$3" includes="$4" source="$5" flags=""
        for dir in $includes; do flags="$flags -I$dir"; done
        exec "$compiler" -std=c++20 -O2 -Wall -Wextra -Werror -fvisibility=hidden $flags \
            -c "$root/$source" -o "$out/$(echo "$source" | tr / _).o"
    ' sh "$TOOLCHAIN/$target/c++" "$ROOT" "$out" "$includes" {}
}

# Both modules, vessik_py and vessik's native half (python/vessik_native), compiled
# for zig's TARGET against the CPython headers in HEADERS, into TREE/python.
compile_modules() {
    local target="$1" headers="$2" tree="$3"
    compile_objects "$target" "$tree/python" "$ROOT/src $ROOT/python $headers" \
        $(cd "$ROOT" && ls python/*/*.cpp)
}

# The core and both modules for macOS, objects only: a macOS module links
# against the interpreter that loads it, and nothing here could run one.
# Without CMake, whose compiler checks link a program, for which zig would
# first build its C++ runtime for macOS (a minute or more of each row).
macos_compile() {
    local arch="$1" tree="$CROSS/macos-$1" headers
    zig_target "$arch-macos" >/dev/null
    headers="$("$TOOLCHAIN/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
    rm -rf "$tree"
    compile_objects "$arch-macos" "$tree/core" "$ROOT/src" \
        $(cd "$ROOT" && find src -name '*.cpp' ! -path 'src/platform/windows/*' | sort)
    compile_modules "$arch-macos" "$headers" "$tree"
    echo "macOS $arch: $(ls "$tree/core" | wc -l) core objects, $(ls "$tree/python" | wc -l) module objects"
}

# CPython's headers as a Windows build sees them: Include/ and PC/pyconfig.h
# from the source of Debian's CPython 3.11 (this machine's pyconfig.h
# describes Linux, where a long has 8 bytes, not 4); prints their folder.
windows_python_headers() {
    local dir="$CROSS/python-windows" apt="$CROSS/python-windows.apt"
    local line="deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $MIRROR bookworm main"
    if [ ! -f "$dir/.done" ]; then
        rm -rf "$dir" "$apt"
        mkdir -p "$apt/source" "$dir"
        private_apt "$apt" "$line" update -qq >&2
        (cd "$apt/source" && private_apt "$apt" "$line" source --download-only python3.11 >&2)
        tar xzf "$apt"/source/python3.11_*.orig.tar.gz -C "$apt/source" --wildcards 'Python-*/Include/*' 'Python-*/PC/pyconfig.h'
        cp -r "$apt"/source/Python-*/Include/. "$dir/"
        cp "$apt"/source/Python-*/PC/pyconfig.h "$dir/"
        rm -rf "$apt"
        touch "$dir/.done"
    fi
    echo "$dir"
}

# Both modules compiled for Windows x86_64 (compile only, as for macOS).
windows_modules() {
    local tree="$CROSS/windows-modules" headers
    zig_target "$WINDOWS_TARGET" >/dev/null
    headers="$(windows_python_headers)"
    rm -rf "$tree"
    compile_modules "$WINDOWS_TARGET" "$headers" "$tree"
    echo "Windows x86_64: $(ls "$tree/python" | wc -l) module objects"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    case "${1:-}" in
        windows) windows_tests && windows_modules ;;
        macos) macos_compile "${2:?usage: release/cross-build.sh macos x86_64|aarch64}" ;;
        *) echo "usage: release/cross-build.sh windows | macos ARCH" >&2; exit 2 ;;
    esac
fi
