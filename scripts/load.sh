#!/usr/bin/env bash
# Runs a command beside two busy-looping processes, as on a CI machine whose
# two CPUs other work shares (a load of about 4 with the tests' own work):
#
#   scripts/load.sh COMMAND [ARGUMENT...]
#
# Exits with the command's status; the busy loops end with it.
set -euo pipefail

if [ "$#" -eq 0 ]; then
    echo "usage: scripts/load.sh COMMAND [ARGUMENT...]" >&2
    exit 2
fi

BUSY=()
stop_busy() {
    [ "${#BUSY[@]}" -gt 0 ] && kill "${BUSY[@]}" 2>/dev/null
    return 0
}
trap stop_busy EXIT
for _ in 1 2; do
    (trap - EXIT; while :; do :; done) &
    BUSY+=("$!")
done

"$@"
