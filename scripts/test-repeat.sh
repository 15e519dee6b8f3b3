#!/usr/bin/env bash
# Runs the whole suite as the test command runs it (scripts/test.sh: its packages, layer
# check, build, JACK server and displays), every label, each test repeated until it fails, up
# to N runs, with everything pinned to CORES: the way to find the tests that fail by chance.
# ctest prints the counts and the tests that failed; the last line gives the time.
#
# Usage: scripts/test-repeat.sh [N [CORES]]
# N defaults to 5; CORES is a taskset list (0-3, or 0,2), all of this process's cores when
# not given. The tests run at once are as many as scripts/test.sh runs on that many cores.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
repeats=${1:-5}
cores=${2:-$(taskset -cp $$ | sed 's/.*: //')}
if ! [[ $repeats =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: test-repeat.sh [N [CORES]]: N is a count of runs, not '$repeats'" >&2
    exit 2
fi

started=$(date +%s)
status=0
taskset -c "$cores" bash "$root/scripts/test.sh" --repeat "until-fail:$repeats" || status=$?
echo "test-repeat: every label, each test up to $repeats runs, on cores $cores, in $(($(date +%s) - started)) s;" \
    "ctest's status $status"
exit "$status"
