#!/usr/bin/env bash
# Builds and tests vessik_py beyond this machine's own CPython, and prints a
# table (platform, interpreter, built, tested, result, seconds):
#   - the manylinux_2_28 wheels, x86_64 and aarch64 for CPython 3.11 to 3.15,
#     each checked where an interpreter exists (release/build-wheels.sh);
#   - the module, end-to-end and simulator tests on CPython 3.14 and 3.15, in
#     the Debian unstable root, against their x86_64 wheels;
#   - on free-threaded CPython 3.13t (release/free-threaded.sh), x86_64: its
#     wheel, then the module, end-to-end, simulator, hardening and vessik
#     tests, the import check with the interpreter lock off, and the thread
#     tests on several threads at once by pytest-run-parallel;
#   - the module and end-to-end tests on aarch64 CPython 3.11 under qemu-user,
#     in the arm64 bookworm root, against its aarch64 wheel;
#   - the sdist, built here, then built and its module tests run in a fresh
#     Debian root that has only a compiler, CMake and Python;
#   - the core and its C++ tests for Windows x86_64 under wine, and the core
#     and the module compiled for macOS x86_64 and arm64 (release/cross-build.sh).
# Roots, toolchain and downloads are made on first use and kept under build/.
# Each machine's wheels with the suites that test them, and the rows that need
# no wheel (the sdist, Windows, macOS), run as three sides at once: on two
# CPUs each leaves one idle much of the time (downloads, one emulated
# process, wine, cmake's checks).
# Exits non-zero if any row failed.
set -euo pipefail

# --all-free-threaded: the wheels and suites of 3.14t and 3.15t besides 3.13t
# (their Debian sources do not download here today: those rows fail).
# --free-threaded-only: only the free-threaded rows (x86_64 wheels and suites).
export FREE_THREADED_VERSIONS="3.13t"
FREE_ONLY=0
for argument in "$@"; do
    case "$argument" in
        --all-free-threaded) FREE_THREADED_VERSIONS="3.13t 3.14t 3.15t" ;;
        --free-threaded-only) FREE_ONLY=1 ;;
        *) echo "usage: release/test-platforms.sh [--all-free-threaded] [--free-threaded-only]" >&2; exit 2 ;;
    esac
done

START=$SECONDS
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# vessik's suite on a free-threaded CPython.
FREE_THREAD_TESTS="tests/vessik"
source "$ROOT/scripts/setup.sh"
source "$ROOT/release/roots.sh"
source "$ROOT/release/free-threaded.sh"
LOGS="$ROOT/build/platforms"
mkdir -p "$LOGS"
FAILED=0

# row PLATFORM INTERPRETER BUILT TESTED -- COMMAND...: runs COMMAND in a
# subshell (its output to a log; whatever stops it fails its row only) and
# adds a line with its result and time to ROWS_OUT, the rows of its side.
row() {
    local platform="$1" interpreter="$2" built="$3" tested="$4" log start result
    shift 5
    log="$LOGS/$(tr -c 'A-Za-z0-9.' '-' <<<"$platform-$interpreter" | sed 's/-*$//').log"
    echo "== $platform, $interpreter: $tested (log: $log)"
    start=$SECONDS
    if ("$@") >"$log" 2>&1; then
        result=pass
    else
        result=FAIL
        tail -30 "$log"
    fi
    echo "$platform|$interpreter|$built|$tested|$result|$((SECONDS - start))" >>"$ROWS_OUT"
}

wheel_for() {
    local bare="${2%t}"
    ls "$ROOT"/dist/vessik_py-*-cp"${bare/./}"-cp"${2/./}"-*manylinux_2_28_"$1".whl
}

# The Python suites in a root's venv of `python`, against the wheel for `arch`.
# `extras` are the optional test tools: without mypy the stub tests skip
# (the stubs are the same for every machine), without numpy its bool test.
root_python_tests() {
    local name="$1" arch="$2" version="$3" suites="$4" extras="$5"
    local venv="$ROOT/build/platforms/venv-$name-$version" wheel python="/usr/bin/python$version"
    wheel="$(wheel_for "$arch" "$version")"
    # A free-threaded CPython: release/free-threaded.sh's, and the thread
    # tests once more, each test run on several threads at once, many times.
    if [ "${version%t}" != "$version" ]; then
        python="$(free_threaded_python "${version%t}")"
        extras="$extras pytest-run-parallel"
    fi
    in_root "$name" sh -ec '
        venv="$1" python="$2" wheel="$3" workers="$4" extras="$5" root="$6"; shift 6
        [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
        "$venv/bin/python" -m pip install -q --only-binary=:all: pytest pytest-xdist
        for extra in $extras; do
            "$venv/bin/python" -m pip install -q --only-binary=:all: "$extra" || echo "$extra: no wheel for $python"
        done
        "$venv/bin/python" -m pip install -q --no-deps --force-reinstall "$wheel"
        cd "$root"
        # As in test-all.sh: the abuse table times answers, so it runs alone.
        alone=tests/sim/test_sim_abuse.py
        "$venv/bin/python" -m pytest -q -p no:cacheprovider -n "$workers" --ignore="$alone" "$@"
        case " $* " in *" tests/sim "*) "$venv/bin/python" -m pytest -q -p no:cacheprovider "$alone" ;; esac
        case "$python" in *t)
            "$venv/bin/python" -W error -c "import vessik, vessik_py, sys; assert not sys._is_gil_enabled()"
            "$venv/bin/python" -m pytest -q -p no:cacheprovider --parallel-threads=4 --iterations=3 \
                tests/vessik/test_shared_threads.py tests/vessik_py/test_instance_threads.py ;;
        esac
    ' sh "$venv" "$python" "$wheel" "$PYTEST_WORKERS" "$extras" "$ROOT" $suites
}

# The sdist, then a Debian root with only what building needs: pip builds the
# sdist there (fetching scikit-build-core) and the module tests run from the
# unpacked sdist. Everything they install goes to a venv outside the root, so
# the root stays as mmdebstrap made it.
sdist_check() {
    local tree="$LOGS/sdist"
    rm -rf "$tree"
    mkdir -p "$tree"
    # From the files git tracks, copied aside: scikit-build-core would
    # otherwise walk build/, whose Debian roots hold hundreds of thousands.
    mkdir -p "$tree/source"
    (cd "$ROOT" && git ls-files -z | xargs -0 cp --parents -t "$tree/source")
    (cd "$tree/source" && "$ROOT/build/toolchain/bin/python" -c \
        'import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))' "$tree")
    rm -rf "$tree/source"
    make_root sdist-bookworm-amd64
    in_root sdist-bookworm-amd64 sh -ec '
        cd "$1"
        tar xzf vessik_py-*.tar.gz
        python3 -m venv venv
        venv/bin/python -m pip install -q ./vessik_py-*.tar.gz pytest
        cd vessik_py-*/
        ../venv/bin/python -m pytest -q -p no:cacheprovider tests/vessik_py
    ' sh "$tree"
}

# The wheels of one machine (build-wheels.sh's rows), then the suites run on
# them: `arch`, then "version root suites extras" for each suite row.
wheel_rows() {
    local arch="$1" start=$SECONDS summary="$ROOT/build/wheels/summary-$1.txt" entry
    shift
    rm -f "$summary"
    if WHEEL_ARCHS="$arch" bash "$ROOT/release/build-wheels.sh" ${WHEEL_VERSIONS:-} >"$LOGS/build-wheels-$arch.log" 2>&1; then
        echo "== $arch wheels built and checked in $((SECONDS - start)) s (log: $LOGS/build-wheels-$arch.log)"
    else
        echo "linux $arch|CPython 3.11 to 3.15, $FREE_THREADED_VERSIONS|wheels|release/build-wheels.sh|FAIL|$((SECONDS - start))" >>"$ROWS_OUT"
        tail -30 "$LOGS/build-wheels-$arch.log"
    fi
    [ ! -f "$summary" ] || cat "$summary" >>"$ROWS_OUT"
    for entry in "$@"; do
        local version name suites extras
        IFS='|' read -r version name suites extras <<<"$entry"
        row "linux $arch (${ROW_PLACES[$name]})" "CPython $version" "wheel" "$(suite_names "$suites")" -- \
            root_python_tests "$name" "$arch" "$version" "$suites" "$extras"
    done
}

# Where a suite row's root comes from, for its name in the table.
declare -A ROW_PLACES=([unstable-amd64]="Debian unstable" [bookworm-arm64]="bookworm, qemu")

suite_names() {
    local suites="$1"
    suites="${suites//tests\/vessik_py/module}"
    suites="${suites//tests\/e2e/e2e}"
    suites="${suites//tests\/sim/simulator}"
    suites="${suites//tests\/hardening/hardening}"
    echo "${suites// /, } tests"
}

# Runs a function at lower priority (its children inherit it).
nice_rows() {
    renice -n 10 -p "$BASHPID" >/dev/null
    "$@"
}

# The rows that need no wheel.
other_rows() {
    row "linux x86_64 (fresh bookworm)" "CPython 3.11" "sdist, g++ 12" "module tests" -- sdist_check
    row "windows x86_64 (zig, wine)" "-" "core, C++ tests" "C++ tests" -- windows_tests
    row "windows x86_64 (zig)" "CPython 3.11 headers" "both modules" "compile only" -- windows_modules
    for arch in x86_64 aarch64; do
        row "macos $arch (zig)" "CPython headers" "core, both modules" "compile only" -- macos_compile "$arch"
    done
}

source "$ROOT/release/cross-build.sh"
toolchain_venv
# What both sides install, before they start: apt takes one at a time.
apt_install "${CROSS_APT[@]}"
host_tools
start=$SECONDS
# Every root at once, before the wheels need theirs.
ROOT_NAMES=$(list_roots)
[ "$FREE_ONLY" -eq 0 ] || ROOT_NAMES="$FREE_THREADED_ROOT"
if make_roots $ROOT_NAMES >"$LOGS/roots.log" 2>&1; then
    echo "== roots ready in $((SECONDS - start)) s (log: $LOGS/roots.log)"
else
    FAILED=1
    tail -30 "$LOGS/roots.log"
fi
# Three sides at once: each machine's wheels and their suites, and the rest.
# The rest is mostly building, so it yields the CPUs to the suites, whose
# tests time their answers.
LANES=(x86_64 aarch64 other)
for lane in "${LANES[@]}"; do : >"$LOGS/rows-$lane.txt"; done
FREE_ROWS=()
for version in $FREE_THREADED_VERSIONS; do
    FREE_ROWS+=("$version|unstable-amd64|tests/vessik_py tests/e2e tests/sim tests/hardening $FREE_THREAD_TESTS|numpy pytest-asyncio")
done
if [ "$FREE_ONLY" -eq 1 ]; then
    LANES=(x86_64)
    ROWS_OUT="$LOGS/rows-x86_64.txt" WHEEL_VERSIONS="$FREE_THREADED_VERSIONS" wheel_rows x86_64 "${FREE_ROWS[@]}" &
    pids=($!)
else
    ROWS_OUT="$LOGS/rows-x86_64.txt" wheel_rows x86_64 \
        "3.14|unstable-amd64|tests/vessik_py tests/e2e tests/sim|mypy numpy" \
        "3.15|unstable-amd64|tests/vessik_py tests/e2e tests/sim|mypy numpy" "${FREE_ROWS[@]}" &
    pids=($!)
    ROWS_OUT="$LOGS/rows-aarch64.txt" wheel_rows aarch64 "3.11|bookworm-arm64|tests/vessik_py tests/e2e|" &
    pids+=($!)
    ROWS_OUT="$LOGS/rows-other.txt" nice_rows other_rows &
    pids+=($!)
fi
for pid in "${pids[@]}"; do wait "$pid" || FAILED=1; done

echo
printf '%-32s %-22s %-16s %-44s %-6s %7s\n' platform interpreter built tested result seconds
while IFS='|' read -r platform interpreter built tested result seconds; do
    [ "$result" = pass ] || FAILED=1
    printf '%-32s %-22s %-16s %-44s %-6s %7s\n' "$platform" "$interpreter" "$built" "$tested" "$result" "$seconds"
done < <(for lane in "${LANES[@]}"; do cat "$LOGS/rows-$lane.txt"; done)
echo "== $((SECONDS - START)) s in all"
[ "$FAILED" -eq 0 ] && echo "== every platform passed" || { echo "== some platform failed" >&2; exit 1; }
