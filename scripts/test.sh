#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test under a
# virtual display. Exits with ctest's status.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build

# Several tests start JACK servers and child processes of their own: keep the
# number of tests running at once moderate.
jobs=$(nproc)
if (( jobs > 4 )); then
    jobs=4
fi

# A JACK server for the whole run, for code that opens the audio device without
# starting a server of its own. Tests that need particular settings start theirs.
server="ko-ci-$$"
jack_pid=
# shellcheck disable=SC2317 # called through the trap
cleanup() {
    if [[ -n $jack_pid ]]; then
        kill "$jack_pid" 2>/dev/null || true
        wait "$jack_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
JACK_NO_AUDIO_RESERVATION=1 jackd --no-realtime -n "$server" -d dummy -r 48000 -p 256 -C 8 -P 8 \
    >"build/jackd-$server.log" 2>&1 </dev/null &
jack_pid=$!
export JACK_DEFAULT_SERVER="$server" JACK_NO_AUDIO_RESERVATION=1
# Tests that open the default server must not race its start.
if ! jack_wait -s "$server" -w -t 10 >/dev/null; then
    echo "test: the JACK server $server did not start:" >&2
    cat "build/jackd-$server.log" >&2
    exit 1
fi

status=0
xvfb-run -a -s "-screen 0 1920x1080x24" \
    ctest --test-dir build --no-tests=error --output-on-failure -j"$jobs" || status=$?

# Every fuzz target over its committed corpus: a clang build of its own (build-fuzz),
# seconds of running.
bash scripts/fuzz.sh --regress || status=$?
exit "$status"
