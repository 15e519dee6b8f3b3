# Sourced by the scripts that need a JACK server of their own on the dummy driver (no
# sound card): start_dummy_jack starts it and waits until clients can connect;
# stop_dummy_jack, from the script's exit trap, ends it.

dummy_jack_pid=

# start_dummy_jack SERVER PERIOD CHANNELS LOG: a 48 kHz server named SERVER with PERIOD
# frames and CHANNELS inputs and outputs, its output in LOG. Returns 1, with the log on
# stderr, when it does not take clients within 10 s.
start_dummy_jack() {
    local server=$1 period=$2 channels=$3 log=$4 scheduling=--no-realtime attempt
    # Real-time where this machine allows it, as on stage: the server's cycle and its
    # clients' process threads then keep their timing while the machine is busy.
    if chrt -f 1 true 2>/dev/null; then
        scheduling=--realtime
    fi
    # jackd gives up when one of its threads has not started within a second, which a
    # busy machine can take: a server that ended while starting is given two more tries.
    for attempt in 1 2 3; do
        # jackd maps and locks shared memory for its largest graph: 107 MB at its default
        # of 2048 ports, 47 MB at 256, far more than these runs use.
        JACK_NO_AUDIO_RESERVATION=1 jackd "$scheduling" --port-max 256 -n "$server" -d dummy -r 48000 \
            -p "$period" -C "$channels" -P "$channels" >"$log" 2>&1 </dev/null &
        dummy_jack_pid=$!
        # jack_wait's own limit does not cover a server that takes its client and then
        # never answers: timeout bounds the call itself.
        if timeout -k 2 15 jack_wait -s "$server" -w -t 10 >/dev/null 2>&1; then
            return 0
        fi
        if kill -0 "$dummy_jack_pid" 2>/dev/null; then
            # Running but never reachable: see set_aside_jack_metadata.
            stop_dummy_jack
            set_aside_jack_metadata
            continue
        fi
        stop_dummy_jack
        grep -q "cannot start thread" "$log" || break
    done
    echo "the JACK server $server did not start:" >&2
    cat "$log" >&2
    return 1
}

# JACK keeps its clients' metadata in a Berkeley DB shared by every JACK server and client
# of the user (/dev/shm/jack_db-UID). A JACK process killed while it held one of that
# database's locks leaves the lock held for good: from then on every server that starts and
# every client that opens waits for it, and only a new database lets JACK work again. A
# server that runs but never takes a client is taken for that: the database is set aside
# (renamed, not removed) and the start tried again.
set_aside_jack_metadata() {
    local database aside
    database="/dev/shm/jack_db-$(id -u)"
    aside="$database.stuck-$(date +%s%N)"
    if [[ -d $database ]] && mv "$database" "$aside" 2>/dev/null; then
        echo "JACK server did not answer while running: its metadata database is set aside as $aside" >&2
    fi
}

# A server that holds SIGTERM (one still starting blocks it until it has started) is
# killed after 5 s.
stop_dummy_jack() {
    local waited state
    if [[ -n $dummy_jack_pid ]]; then
        kill "$dummy_jack_pid" 2>/dev/null || true
        for ((waited = 0; waited < 50; waited++)); do
            # Ended (a zombie until it is waited for) or gone.
            state=$(awk '{ print $3 }' "/proc/$dummy_jack_pid/stat" 2>/dev/null) || break
            [[ $state != Z ]] || break
            sleep 0.1
        done
        kill -KILL "$dummy_jack_pid" 2>/dev/null || true
        wait "$dummy_jack_pid" 2>/dev/null || true
        dummy_jack_pid=
    fi
}
