#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a
# bounded time on a scratch copy of its seed corpus. Fails when any target
# crashes, leaks or breaks a property; inputs that did are kept under
# build/fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh                      every target, FUZZ_SECONDS (default 60) each
#   scripts/fuzz.sh fuzz_utf8 ...        only the named targets
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
ALL_TARGETS=(fuzz_packet_reader fuzz_handshake fuzz_forward_node fuzz_utf8 fuzz_replies)
if [ "$#" -gt 0 ]; then TARGETS=("$@"); else TARGETS=("${ALL_TARGETS[@]}"); fi

source "$ROOT/scripts/setup.sh"
apt_install clang cmake ninja-build
CLANG_MAJOR="$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)"
apt_install "libclang-rt-$CLANG_MAJOR-dev"

echo "== building the fuzz targets in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSIK_FUZZ=ON -DVESSIK_BUILD_TESTS=OFF -DVESSIK_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD" -j2 --target vessik_fuzz

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"

declare -A EXECS STATUS
failed=0
for target in "${TARGETS[@]}"; do
    binary="$BUILD/fuzz/$target"
    if [ ! -x "$binary" ]; then
        echo "no such fuzz target: $target" >&2
        exit 2
    fi
    work="$(mktemp -d "${TMPDIR:-/tmp}/vessik-$target.XXXXXX")"
    mkdir -p "$work/corpus" "$work/artifacts"
    cp -r "$ROOT/fuzz/corpus/$target/." "$work/corpus/"
    dict=()
    if [ -f "$ROOT/fuzz/$target.dict" ]; then dict=(-dict="$ROOT/fuzz/$target.dict"); fi

    echo "== $target: ${SECONDS_EACH}s"
    status=0
    "$binary" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -timeout=30 -rss_limit_mb=4096 \
        -artifact_prefix="$work/artifacts/" "${dict[@]}" "$work/corpus" >"$work/log" 2>&1 || status=$?
    EXECS[$target]="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)"
    if [ "$status" -eq 0 ] && [ -n "${EXECS[$target]}" ]; then
        STATUS[$target]=ok
        rm -rf "$work"
    else
        STATUS[$target]="FAILED (exit $status)"
        failed=1
        keep="$BUILD/artifacts/$target"
        mkdir -p "$keep"
        cp "$work/log" "$keep/log"
        cp -r "$work/artifacts/." "$keep/"
        grep -E -A12 'property violated|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$work/log" \
            | head -n 40 >&2 || true
        echo "$target failed; log and inputs kept in $keep" >&2
        rm -rf "$work"
    fi
done

echo "== executions per target (${SECONDS_EACH}s each)"
for target in "${TARGETS[@]}"; do
    printf '%-20s %12s  %s\n' "$target" "${EXECS[$target]:-?}" "${STATUS[$target]}"
done
exit "$failed"
