#!/usr/bin/env bash
# Installs what is missing, checks the layers of Source/, builds everything and
# runs every test, each test program that uses a display on one of its own. Exits with
# ctest's status. Arguments are passed on to ctest (scripts/test-repeat.sh passes a repeat).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh
# An include that runs up from a lower room of Source/ to a higher one fails the run at once.
bash scripts/check-layers.sh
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
# Tests that open the default server must not race its start: it takes clients first.
source scripts/dummy-jack.sh
server="ko-ci-$$"
trap stop_dummy_jack EXIT
reclaim_abandoned_jack_servers
start_dummy_jack "$server" 256 8 "build/jackd-$server.log"
export JACK_DEFAULT_SERVER="$server" JACK_NO_AUDIO_RESERVATION=1

# libjack's registry has places for 8 servers on a machine, this run's own and those of
# whatever else runs here among them. Each test that starts servers takes as many of the
# resource "jack_servers" as it runs at once (Tests/CMakeLists.txt), and the run has as many
# as the registry has places left now: it never starts more servers than fit.
held=$(jack_registry_servers | grep -c . || true)
places=$((jack_registry_max - held))
((places >= 0)) || places=0
echo "$(jack_registry_report); $places places left for the tests' servers"
resources="$root/build/jack-servers.json"
printf '{ "version": { "major": 1, "minor": 0 }, "local": [ { "jack_servers": [ { "id": "registry", "slots": %d } ] } ] }\n' \
    "$places" >"$resources"

# Every JACK server of the run holds tens of MB of /dev/shm: its size goes into the log.
shm_space() { echo "/dev/shm$1: $(df -h --output=size,avail /dev/shm | tail -n 1)"; }
shm_space ""

# The run includes every fuzz target over its committed corpus (label "fuzz"), our code
# under the sanitizers.
#
# No display is shared: a test program whose tests use one starts an X server of its own
# (Tests/CMakeLists.txt, DISPLAY), and the others open no connection. DISPLAY is removed so
# that nothing of the run can reach the desktop of the person running it.
status=0
env -u DISPLAY ctest --test-dir build --no-tests=error --output-on-failure -j"$jobs" \
    --resource-spec-file "$resources" "$@" || status=$?
if (( status != 0 )); then
    shm_space " after the tests"
fi
exit "$status"
