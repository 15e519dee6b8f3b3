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
            # Running but never reachable: slow, or held up by JACK's metadata database
            # (see set_aside_jack_metadata). Either way it is tried again.
            set_aside_jack_metadata "$dummy_jack_pid"
            stop_dummy_jack
            continue
        fi
        stop_dummy_jack
        grep -q "cannot start thread" "$log" || break
    done
    echo "the JACK server $server did not start ($(jack_registry_report)):" >&2
    cat "$log" >&2
    return 1
}

# libjack's registry of the machine's JACK servers, every user's, has places for 8 servers,
# and a server beyond them does not start. It is a shared memory file: a header of 24 bytes
# whose bytes 16 to 19 hold its length, eight server entries in it (the rest over eight),
# each a pid and the name the server was registered under, "jack-<uid>:<server>:"; a place
# is free while its pid is 0. A server killed before it gave its place back keeps it until a
# server of the same name starts.
jack_registry_max=8

# One line for each held place: "PID NAME", and " ended" when the process is gone; NAME is
# the server's name, "UID:NAME" for another user's.
jack_registry_servers() {
    local registry=/dev/shm/jack-shm-registry header entry i pid name
    [[ -r $registry ]] || return 0
    header=$(od -An -t d4 -j 16 -N 4 "$registry" 2>/dev/null | tr -d ' ')
    [[ $header =~ ^[0-9]+$ ]] || return 0
    entry=$(((header - 24) / jack_registry_max))
    ((entry > 6 && header <= $(stat -c %s "$registry"))) || return 0
    for ((i = 0; i < jack_registry_max; i++)); do
        pid=$(od -An -t d4 -j $((24 + i * entry)) -N 4 "$registry" | tr -d ' ')
        [[ $pid =~ ^[0-9]+$ ]] && ((pid > 0)) || continue
        name=$(dd if="$registry" bs=1 skip=$((28 + i * entry)) count=$((entry - 4)) 2>/dev/null | tr '\0' '\n' | head -n 1)
        name=${name#jack-}
        name=${name%:}
        [[ ${name%%:*} != "$(id -u)" ]] || name=${name#*:}
        if kill -0 "$pid" 2>/dev/null || [[ -d /proc/$pid ]]; then
            echo "$pid $name"
        else
            echo "$pid $name ended"
        fi
    done
}

# Takes back the places of this user's servers that were killed: a server of the same name is
# started and stopped once. Call it while no server of this script's runs (it uses the same
# start and stop).
reclaim_abandoned_jack_servers() {
    local pid name state log
    while read -r pid name state; do
        [[ $state == ended && $name != *:* ]] || continue
        log=$(mktemp)
        if start_dummy_jack "$name" 256 2 "$log" 2>/dev/null; then
            stop_dummy_jack
            echo "took back the registry place of the ended JACK server $name (pid $pid)" >&2
        fi
        rm -f "$log"
    done < <(jack_registry_servers)
}

# How many places are held and by whom, naming JACK's limit.
jack_registry_report() {
    local servers held
    servers=$(jack_registry_servers)
    held=$(awk 'NF { printf "%s%s (pid %s%s)", (n++ ? ", " : ""), $2, $1, ($3 == "ended" ? ", ended" : "") }' <<<"$servers")
    echo "JACK allows $jack_registry_max servers on one machine, and its registry holds $(grep -c . <<<"$servers") now${held:+: $held}"
}

# JACK keeps its clients' metadata in a Berkeley DB shared by every JACK server and client
# of the user (/dev/shm/jack_db-UID). A JACK process killed while it held one of that
# database's locks, or while it was making it, leaves it held for good: from then on every
# server that starts waits for it (for good, or for half a minute before it gives up on
# metadata), and only a new database lets JACK work again. A server that is only slow on a
# busy machine looks the same from outside, and moving the database pulls it from under
# every other JACK server and client of the user, so it is set aside (renamed, not removed)
# only when two looks 2 s apart find a thread of the server asleep inside Berkeley DB (in a
# wait on the database's shared memory, or with Berkeley DB's code on its stack) while no
# other process has any of the database's files open: a lock is held only by a process that
# has the database open, so the one the server waits for was left by a process that ended.
# Reading the server's registers and stack needs what a debugger needs; this shell started
# it, so it may (the files are read by the shell itself, not by a child of it).
set_aside_jack_metadata() {
    local pid=$1 database aside why
    database="/dev/shm/jack_db-$(id -u)"
    [[ -d $database ]] || return 0
    if why=$(jack_metadata_held_by_ended_process "$pid" "$database"); then
        aside="$database.stuck-$(date +%s%N)"
        if mv "$database" "$aside" 2>/dev/null; then
            echo "JACK server did not answer while running ($why): its metadata database is set aside as $aside" >&2
        fi
    else
        echo "JACK server did not answer while running; its metadata database stays: $why" >&2
    fi
}

# jack_metadata_held_by_ended_process PID DATABASE: succeeds when DATABASE holds up the server
# PID for a process that has ended; prints the evidence, or why it is not shown.
jack_metadata_held_by_ended_process() {
    local pid=$1 database=$2 first second thread found='' users
    first=$(jack_threads_asleep_in_database "$pid" "$database")
    if [[ -z $first ]]; then
        echo "the server does not wait for it"
        return 1
    fi
    sleep 2
    second=$(jack_threads_asleep_in_database "$pid" "$database")
    for thread in $first; do
        [[ " ${second//$'\n'/ } " == *" $thread "* ]] && found=$thread
    done
    if [[ -z $found ]]; then
        echo "the server does not wait for it"
        return 1
    fi
    # Looked at last: a process that opened the database meanwhile keeps it.
    users=$(jack_database_users "$pid" "$database")
    if [[ -n $users ]]; then
        echo "in use by$users"
        return 1
    fi
    echo "thread $found of the server waits inside JACK's metadata database, which no other process has open"
}

# The threads of PID asleep inside Berkeley DB, one a line.
jack_threads_asleep_in_database() {
    local pid=$1 database=$2 range perms path code=() shared=() task stat state call inside mem word value span
    while read -r range perms _ _ _ path; do
        if [[ $perms == *x* && ${path##*/} == libdb-* ]]; then
            code+=("$((16#${range%-*})):$((16#${range#*-}))")
        fi
        if [[ $path == "$database"/* ]]; then
            shared+=("$((16#${range%-*})):$((16#${range#*-}))")
        fi
    done 2>/dev/null <"/proc/$pid/maps"
    ((${#code[@]} > 0)) || return 0
    for task in "/proc/$pid/task/"*; do
        read -r stat 2>/dev/null <"$task/stat" || continue
        state=${stat##*) }
        [[ ${state:0:1} == [SD] ]] || continue
        read -r -a call 2>/dev/null <"$task/syscall" || continue
        ((${#call[@]} >= 9)) || continue
        inside=
        if ((call[0] == 202)); then # futex
            for span in "${shared[@]}"; do
                if ((call[1] >= ${span%:*} && call[1] < ${span#*:})); then
                    inside=1
                fi
            done
        fi
        # A fresh descriptor for each thread: dd skips from where it stands.
        if [[ -z $inside ]] && exec {mem}<"/proc/$pid/mem" 2>/dev/null; then
            while read -r word; do
                value=$((16#$word))
                for span in "${code[@]}"; do
                    if ((value >= ${span%:*} && value < ${span#*:})); then
                        inside=1
                    fi
                done
                [[ -z $inside ]] || break
            done < <(dd bs=65536 skip="$((call[7]))" count=65536 iflag=skip_bytes,count_bytes <&"$mem" 2>/dev/null |
                od -An -v -w8 -tx8)
            exec {mem}<&-
        fi
        [[ -z $inside ]] || echo "${task##*/}"
    done
}

# Every process but PID with one of DATABASE's files open, as " pid (name)".
jack_database_users() {
    local pid=$1 database=$2 files process
    files=$(stat -L -c '%d:%i' "$database"/* 2>/dev/null) || true
    [[ -n $files ]] || return 0
    for process in /proc/[0-9]*; do
        [[ ${process#/proc/} != "$pid" ]] || continue
        if { stat -L -c '%d:%i' "$process"/fd/* 2>/dev/null || true; } | grep -qxF "$files"; then
            echo -n " ${process#/proc/} ($(cat "$process/comm" 2>/dev/null))"
        fi
    done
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
