#!/usr/bin/env bash
# Two CI jobs at once, each `pytest -n 4`, sharing one device farm: three HDC
# servers (simulated here by hdcsim, two devices each) and one Redis. Checks
# at the end that no device was held by two tests at once.
#
#   examples/farm_ci/run.sh            # PYTHON: an interpreter with vessik_py and redis-py
# Ports: REDIS_PORT (6391) and HDC_PORTS ("8721 8722 8723"), all on loopback.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PYTHON="${PYTHON:-python3}"
REDIS_PORT="${REDIS_PORT:-6391}"
HDC_PORTS=(${HDC_PORTS:-8721 8722 8723})
WORK="$(mktemp -d)"
cleanup() {
    local pid
    for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
    wait || true
    rm -rf "$WORK"
}
trap cleanup EXIT

redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no --dir "$WORK" >/dev/null &
servers=()
for port in "${HDC_PORTS[@]}"; do
    "$PYTHON" -m hdcsim --host 127.0.0.1 --port "$port" --devices 2 >"$WORK/hdcsim-$port.log" 2>&1 &
    servers+=("127.0.0.1:$port")
done
for port in "$REDIS_PORT" "${HDC_PORTS[@]}"; do
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.1
    done
done

FARM="$(IFS=,; echo "${servers[*]}")"
# A Redis that starts empty grants nothing for `grace` seconds, at least the
# leases' time to live: holders from before a restart have let go by then.
STORE="redis://127.0.0.1:$REDIS_PORT/0?grace=5"
start=$SECONDS
pids=()
for job in 1 2; do
    CI_JOB_ID="job$job" FARM_LOG="$WORK/held.jsonl" "$PYTHON" -m pytest -q -p no:cacheprovider -n 4 \
        --hdc-farm "$FARM" --hdc-farm-store "$STORE" --hdc-farm-ttl 5 --hdc-farm-wait 300 \
        --rootdir "$HERE" "$HERE/test_device_alone.py" >"$WORK/job$job.log" 2>&1 &
    pids+=($!)
done
status=0
for index in "${!pids[@]}"; do
    wait "${pids[$index]}" || status=$?
    echo "== job$((index + 1)): $(tail -n 1 "$WORK/job$((index + 1)).log")"
done
echo "== both jobs took $((SECONDS - start)) s"
"$PYTHON" - "$WORK/held.jsonl" <<'PY' || status=1
import json, sys
held = {}
for line in open(sys.argv[1]):
    entry = json.loads(line)
    held.setdefault(entry["device"], []).append(entry)
twice = 0
for device, entries in sorted(held.items()):
    entries.sort(key=lambda e: e["start"])
    twice += sum(b["start"] < a["end"] for a, b in zip(entries, entries[1:]))
    jobs = sorted({e["test"].split("-")[0] for e in entries})
    print(f"{device}: {len(entries)} tests, from {' and '.join(jobs)}")
print(f"{sum(map(len, held.values()))} tests on {len(held)} devices; held by two at once: {twice}")
sys.exit(1 if twice else 0)
PY
exit "$status"
