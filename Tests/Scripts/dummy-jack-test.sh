#!/usr/bin/env bash
# scripts/dummy-jack.sh beside a running JACK server: a server that answers only late (as on
# a busy machine) is started again, and JACK's metadata database, shared by every JACK
# server and client of the user, stays where it is under the running one.
#
# Where it can, it runs in a /dev/shm of its own (a mount namespace: root, or a user
# namespace), so that the database it watches and JACK's registry of eight servers are its
# own, whatever other JACK servers run on the machine.
set -uo pipefail

script="${1:?usage: dummy-jack-test.sh PATH/TO/dummy-jack.sh}"
if [[ -z ${KO_PRIVATE_SHM-} ]]; then
    namespaces=(--mount)
    ((EUID == 0)) || namespaces+=(--map-root-user)
    if unshare "${namespaces[@]}" sh -c 'mount -t tmpfs tmpfs /dev/shm' 2>/dev/null; then
        # shellcheck disable=SC2016 # expanded by the inner shell
        KO_PRIVATE_SHM=1 exec unshare "${namespaces[@]}" bash -c 'mount -t tmpfs tmpfs /dev/shm && exec bash "$0" "$@"' \
            "$0" "$@"
    fi
fi
work=$(mktemp -d)
database="/dev/shm/jack_db-$(id -u)"
real_jackd=$(command -v jackd) || { echo "no jackd"; exit 1; }
# shellcheck source=scripts/dummy-jack.sh
source "$script"

running="ko-script-test-$$-a"
late="ko-script-test-$$-b"
# shellcheck disable=SC2317 # called through the trap
cleanup() {
    stop_dummy_jack
    kill "$running_pid" 2>/dev/null
    wait "$running_pid" 2>/dev/null
    rm -rf "$work"
}
running_pid=
trap cleanup EXIT

failed=0
start_dummy_jack "$running" 256 2 "$work/running.log" || exit 1
running_pid=$dummy_jack_pid
dummy_jack_pid=
before=$(stat -c '%d:%i' "$database") || { echo "FAIL: the running server made no database"; exit 1; }

# The first jackd started for the late server waits longer than the script waits for it.
mkdir "$work/bin"
cat >"$work/bin/jackd" <<WRAPPER
#!/bin/sh
if [ ! -e "$work/started-once" ]; then
    : >"$work/started-once"
    sleep 20
fi
exec "$real_jackd" "\$@"
WRAPPER
chmod +x "$work/bin/jackd"

if ! PATH="$work/bin:$PATH" start_dummy_jack "$late" 256 2 "$work/late.log" 2>"$work/late.err"; then
    echo "FAIL: the late server was not started again"
    failed=1
fi
[[ -e $work/started-once ]] || { echo "FAIL: the late server never ran"; failed=1; }
after=$(stat -c '%d:%i' "$database" 2>/dev/null)
if [[ $after != "$before" ]]; then
    echo "FAIL: the database was moved from under a running server"
    failed=1
fi
if ! timeout -k 2 15 jack_wait -s "$running" -c >/dev/null 2>&1; then
    echo "FAIL: the running server no longer answers"
    failed=1
fi
cat "$work/late.err"
(( failed == 0 )) && echo "ok"
exit "$failed"
