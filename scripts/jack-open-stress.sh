#!/usr/bin/env bash
# Opens JACK clients right after their servers start, many at once on a busy machine: the
# two tests that open a JUCE JACK device (its scan's client and its own) and run a JACK tool
# (jack_lsp) on a dummy server they have just started, three copies of each at once, each
# copy running its test N times. Every core it runs on is kept full by a busy loop of its
# own. libjack names the socket on which a client hears from its server after the client
# alone, so copies opening clients of the same name at the same moment take each other's
# sockets, and a busy machine misses servers' greetings: the tests open through the test
# support's retries, and none may fail. Prints each copy's failures, how many opens were
# tried again, and the time; keeps the output of every failed run in the work folder, whose
# path it prints. Exits 1 when a run failed.
#
# Usage: scripts/jack-open-stress.sh N [CORES]
# CORES is a taskset list (0-3, or 0,2): the cores the copies and the busy loops run on,
# all of this process's cores when not given. Needs the built tests (build/; KO_BUILD_DIR
# names another build folder). COPIES (environment, default 3) sets the copies of each test:
# every copy runs a JACK server of its own, and a machine has places for 8.
set -euo pipefail

runs=${1:?usage: jack-open-stress.sh N [CORES]}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KO_BUILD_DIR:-$root/build}
cores=${2:-$(taskset -cp $$ | sed 's/.*: //')}
tests=(
    "Tests/Tuning/RealtimeTuningTests AudioThreadAffinitySetter.LogsFirstStartAndEachReconnectOfARealDevice"
    "Tests/App/ko_support_tests JackServer.DummyServerIsFoundByJuceAndByChildProcessesWithItsSettings"
)
copies=${COPIES:-3}
for entry in "${tests[@]}"; do
    if [[ ! -x $build/${entry%% *} ]]; then
        echo "no test program at $build/${entry%% *}: build the tests first" >&2
        exit 2
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ko-jack-open-stress.XXXXXX")
loops=()
# shellcheck disable=SC2317 # called through the trap
cleanup() {
    if ((${#loops[@]} > 0)); then
        kill "${loops[@]}" 2>/dev/null || true
        wait "${loops[@]}" 2>/dev/null || true
    fi
}
trap cleanup EXIT

# One busy loop pinned to each core of the list.
IFS=, read -r -a parts <<<"$cores"
for part in "${parts[@]}"; do
    for ((core = ${part%-*}; core <= ${part#*-}; core++)); do
        taskset -c "$core" sh -c 'while :; do :; done' &
        loops+=($!)
    done
done

# The tests' servers and devices as in the test run: no audio reservation, no display.
export JACK_NO_AUDIO_RESERVATION=1
unset DISPLAY

# copy PROGRAM FILTER TAG: one copy's N runs; writes TAG.result ("failed retried").
copy() {
    local program=$1 filter=$2 tag=$3 run failed=0 retried=0 out
    for ((run = 1; run <= runs; run++)); do
        out="$work/$tag-run-$run.txt"
        if taskset -c "$cores" "$build/$program" --gtest_filter="$filter" >"$out" 2>&1; then
            retried=$((retried + $(grep -c "trying again" "$out" || true)))
            rm -f "$out"
        else
            failed=$((failed + 1))
            retried=$((retried + $(grep -c "trying again" "$out" || true)))
        fi
    done
    echo "$failed $retried" >"$work/$tag.result"
}

started=$(date +%s)
pids=()
tags=()
for entry in "${tests[@]}"; do
    program=${entry%% *}
    filter=${entry#* }
    for ((k = 1; k <= copies; k++)); do
        tag="${program##*/}-copy-$k"
        copy "$program" "$filter" "$tag" &
        pids+=($!)
        tags+=("$tag")
    done
done
wait "${pids[@]}"
elapsed=$(($(date +%s) - started))

total_failed=0
total_retried=0
for tag in "${tags[@]}"; do
    read -r failed retried <"$work/$tag.result"
    echo "$tag: $failed of $runs runs failed, $retried opens tried again"
    total_failed=$((total_failed + failed))
    total_retried=$((total_retried + retried))
done
echo "all: $total_failed of $((runs * ${#tags[@]})) runs failed, $total_retried opens tried again, on cores $cores" \
    "kept full, in ${elapsed} s"
if ((total_failed > 0)); then
    echo "the failed runs' output: $work"
    exit 1
fi
rm -rf "$work"
