#!/usr/bin/env bash
# Kills the JACK server under a running host N times and checks that the host comes back
# each time. A private JACK dummy server runs the host on a session of 12 stereo channels
# with two zam plugins each (24 plugins), while an outside client lists the ports every
# 100 ms (jack_lsp -c), as a patchbay does. Each cycle kills the server with SIGKILL, leaves
# it down for 1 s, starts it again and waits (60 s at most) until the host plays again: its
# log says that audio callbacks run again after its last recovery ("[AUDIO] Heartbeat: audio
# callbacks running again") and as many of its ports are connected as before the cycle. It
# prints how long after the restart the first of those callbacks came, and when the ports
# were back; then it watches the host 3 s longer. A cycle fails when it ends with the host
# not playing or with fewer connected ports than before, or when the host's heartbeat found
# no audio callbacks after a recovery ("Heartbeat: no audio callbacks in"). With --random,
# each cycle also kills the server a second time at a random moment, 0.2 to 3 s after it
# answered (while the host is on its way back, or just after), and starts it again after
# 1 s, and the outside client lists the ports every 50 ms. Every 10 cycles it prints the
# host's resident memory, threads and child processes. At the end the host gets SIGTERM,
# and its exit status, the recovery times and the memory growth are printed. Exits 1 when a
# cycle failed, the host did not end with 0, or it grew by 5 MB or more.
#
# Only the host's failures count. Every call of a JACK tool is bounded by timeout, so a
# tool that hangs is not taken for the host not recovering; a server that does not come up
# again is started anew (the cycle then counts from the start that worked), after setting
# aside JACK's metadata database when the new server is shown waiting inside it and no
# other process has it open, as when a killed JACK process left it locked
# (scripts/dummy-jack.sh); a cycle at whose end the server does not answer jack_lsp either
# is reported as the server's, not the host's. When a cycle fails, gdb writes every thread's
# stack of the host into the work folder (threads-cycle-N.txt, the first three), which is
# then kept.
#
# Usage: scripts/jack-stress.sh N [--random]
# Needs scripts/setup.sh's packages and the built host (build/KOStagebay; KO_BUILD_DIR
# names another build folder). Runs under xvfb-run when no display is set. KEEP=1 keeps
# the work folder (the host's home, log and the server's output) and prints where it is.
# KO_INJECT_STUCK_JACK_CALL=1 reaches the host: its JACK thread is then held by a call that
# never returns, and every recovery goes through the host starting itself again.
set -euo pipefail

cycles=${1:?usage: jack-stress.sh N [--random]}
random_kills=0
if [[ ${2:-} == --random ]]; then
    random_kills=1
elif [[ -n ${2:-} ]]; then
    echo "usage: jack-stress.sh N [--random]" >&2
    exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KO_BUILD_DIR:-$root/build}
host_binary="$build/KOStagebay"

if [[ -z ${DISPLAY:-} ]]; then
    # -noreset: a server that resets when its last client leaves refuses the next one.
    exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$0" "$@"
fi
if [[ ! -x $host_binary ]]; then
    echo "no host at $host_binary: build it first (cmake --build build --target KOStagebay)" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ko-jack-stress.XXXXXX")
server="ko-stress-$$"
channels=12
host_pid=
poller_pid=
keep=${KEEP:-0}
source "$root/scripts/dummy-jack.sh"

# Upper bounds for one call of a JACK tool and for a thread dump of the host.
tool_limit=5
dump_limit=120

# shellcheck disable=SC2317 # called through the trap
cleanup() {
    if [[ -n $poller_pid ]]; then
        kill "$poller_pid" 2>/dev/null || true
        wait "$poller_pid" 2>/dev/null || true
    fi
    if [[ -n $host_pid ]] && kill -0 "$host_pid" 2>/dev/null; then
        kill -KILL "$host_pid" 2>/dev/null || true
    fi
    # A killed server keeps its place in the machine's list of servers (eight places) until
    # a server of its name stops cleanly; one that was stopped while clients held on can
    # keep it too. A last start and clean stop gives the place back.
    stop_dummy_jack
    if [[ -n ${ports:-} ]]; then
        start_dummy_jack "$server" 256 "$ports" "$work/jackd.log" 2>/dev/null || true
        stop_dummy_jack
    fi
    if [[ $keep == 1 ]]; then
        echo "work folder kept: $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

# A home of its own: the run never touches the user's settings, sessions or logs.
home="$work/home"
mkdir -p "$home/Desktop" "$home/.config"
# shellcheck disable=SC2016 # $HOME is for the reader of the file, not this shell
echo 'XDG_DESKTOP_DIR="$HOME/Desktop"' >"$home/.config/user-dirs.dirs"
logs="$home/Desktop/KO Stagebay Logs"
settings_dir="$home/.config/Corradine/KOStagebay"
mkdir -p "$logs" "$settings_dir"

# The zam plugins as this machine describes them: the host's own scan bench scans them
# in its child processes, and its catalogue gives their exact descriptions.
echo "scanning the plugins..." >&2
HOME=$home "$host_binary" "KOStagebayScanBench:$work/scan.txt" >"$work/scan.out" 2>&1 || true
scan_settings="$home/.config/Corradine/KOStagebay-ScanBench/KOStagebay-ScanBench.settings"
if [[ ! -f $scan_settings ]]; then
    echo "the scan bench wrote no catalogue:" >&2
    cat "$work/scan.out" >&2
    exit 2
fi

session="$work/Stress/session.kosn"
mkdir -p "$(dirname "$session")"
python3 - "$scan_settings" "$session" "$settings_dir/KOStagebay.settings" "$channels" <<'PY'
import sys
import xml.etree.ElementTree as ET

scan_settings, session_path, settings_path, channels = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
props = ET.parse(scan_settings).getroot()
known = next(v for v in props.iter("VALUE") if v.get("name") == "knownPlugins")
plugins = {p.get("name"): p for p in known.iter("PLUGIN")}
chosen = [plugins[n] for n in ("ZamComp", "ZamEQ2", "ZamGateX2", "ZamTube") if n in plugins]
if len(chosen) < 2:
    sys.exit("the scan found too few zam plugins: " + ", ".join(sorted(plugins)))

rack = ET.Element("Rack", schemaVersion="1")
for c in range(channels):
    channel = ET.SubElement(rack, "Channel", type="stereo", name="Stress %d" % (c + 1),
                            firstInputCh=str(2 * c), firstOutputCh=str(2 * c))
    for s in range(2):
        slot = ET.SubElement(channel, "Slot", index=str(s), bypassed="0")
        slot.append(chosen[(c + s) % len(chosen)])
document = ET.Element("Session", schemaVersion="2")
document.append(rack)
ET.ElementTree(document).write(session_path, xml_declaration=True, encoding="UTF-8")

# The host opens the session at start, with the plugins in its catalogue.
settings = ET.Element("PROPERTIES")
ET.SubElement(settings, "VALUE", name="openLastSessionOnStartup", val="1")
settings.append(known)
ET.ElementTree(settings).write(settings_path, xml_declaration=True, encoding="UTF-8")
PY
printf '%s' "$session" >"$logs/last-open-session.txt"

ports=$((2 * channels))
# The first start, too, waits up to two minutes for one of the machine's eight places
# (see restart_server): tests run beside the stress may hold them all for a while.
first_start_until=$(($(date +%s%3N) + 120000))
until start_dummy_jack "$server" 256 "$ports" "$work/jackd.log" 2>"$work/first-start.log"; do
    if ! grep -q "Too many servers" "$work/jackd.log" || (($(date +%s%3N) >= first_start_until)); then
        cat "$work/first-start.log" >&2
        exit 1
    fi
    sleep 2
done
export JACK_DEFAULT_SERVER=$server JACK_NO_AUDIO_RESERVATION=1

# True when the host's first input and output port each have a connection.
host_connected() {
    timeout -k 1 "$tool_limit" jack_lsp -s "$server" -c 2>/dev/null | awk '
        /^JUCEJack:in_1$/  { port = "in";  next }
        /^JUCEJack:out_1$/ { port = "out"; next }
        /^[^ \t]/          { port = ""; next }
        port != ""         { connected[port] = 1 }
        END { exit !(connected["in"] && connected["out"]) }'
}

# How many of the host's ports have a connection.
host_connected_count() {
    timeout -k 1 "$tool_limit" jack_lsp -s "$server" -c 2>/dev/null | awk '
        /^JUCEJack:/       { port = $0; next }
        /^[^ \t]/          { port = ""; next }
        port != ""         { connected[port] = 1 }
        END { n = 0; for (p in connected) n++; print n }' || true
}

# True when the server answers a client other than the host.
server_answers() {
    timeout -k 1 "$tool_limit" jack_lsp -s "$server" >/dev/null 2>&1
}

# Starts the server again after a kill; a start that does not come up is not the host's
# failure: the server is started anew, up to five times. A machine's JACK servers share
# eight places, which other servers (tests run beside the stress) may all hold for a while:
# a start refused for that ("Too many servers") is tried again for up to two minutes
# without counting as one of the five. Returns 1 when it never came up.
restart_server() {
    local attempt=1 full_until
    full_until=$(($(now_ms) + 120000))
    while ((attempt <= 5)); do
        if start_dummy_jack "$server" 256 "$ports" "$work/jackd.log" 2>>"$work/server-failures.log"; then
            return 0
        fi
        server_failures=$((server_failures + 1))
        if grep -q "Too many servers" "$work/jackd.log" && (($(now_ms) < full_until)); then
            registry_full=$((registry_full + 1))
            sleep 2
            continue
        fi
        echo "cycle $cycle: the JACK server did not come up (attempt $attempt), starting it again" >&2
        attempt=$((attempt + 1))
        sleep 1
    done
    return 1
}

# Writes every thread's stack of the host into the work folder, which is then kept.
dump_host_threads() {
    local file="$work/threads-cycle-$1.txt"
    timeout -k 5 "$dump_limit" gdb -p "$host_pid" -batch -ex "set pagination off" -ex "info threads" \
        -ex "thread apply all bt" >"$file" 2>&1 || true
    keep=1
    echo "cycle $1: every thread's stack of the host is in $file" >&2
}

# Ends the run on the host's behalf: its exit status after SIGTERM is always reported.
host_status=
stop_host() {
    if [[ -z $host_pid ]]; then
        return
    fi
    host_status=0
    if kill -0 "$host_pid" 2>/dev/null; then
        kill -TERM "$host_pid"
    fi
    wait "$host_pid" || host_status=$?
    host_pid=
}

# Milliseconds since the epoch.
now_ms() { date +%s%3N; }

proc_field() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

report_process() {
    local rss threads children
    rss=$(proc_field "$host_pid" VmRSS)
    threads=$(proc_field "$host_pid" Threads)
    children=$(pgrep -c -P "$host_pid" || true)
    printf '  after cycle %d: RSS %.1f MB, %d threads, %d child processes\n' "$1" "$(echo "$rss / 1024" | bc -l)" \
        "$threads" "$children"
}

# A normal host holds the machine's single-instance lock (a file in /var/tmp) and its local
# socket while it runs. Given the rights, this one gets a /var/tmp and a network namespace
# of its own, so that other hosts (a test run, say) can start during the run.
launcher=()
if [[ $(id -u) == 0 ]] && unshare -m -n true 2>/dev/null; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    launcher=(unshare -m -n sh -c 'mount -t tmpfs -o size=1m ko-stress /var/tmp && exec "$@"' sh)
fi

HOME=$home "${launcher[@]}" "$host_binary" >"$work/host.out" 2>&1 &
host_pid=$!
deadline=$(($(now_ms) + 60000))
until host_connected && grep -q "Session opened: " "$logs/app.log" 2>/dev/null; do
    if (($(now_ms) > deadline)) || ! kill -0 "$host_pid" 2>/dev/null; then
        echo "the host did not come up on the session:" >&2
        tail -n 40 "$logs/app.log" "$work/host.out" >&2 || true
        stop_host
        echo "host exit status after SIGTERM: $host_status"
        exit 1
    fi
    sleep 0.2
done
# The plugins load after the session opens; the rack runs them once all are in.
until [[ $(grep -c "\[F3-measure\] loaded '" "$logs/app.log" || true) -ge $((2 * channels)) ]]; do
    if (($(now_ms) > deadline)) || ! kill -0 "$host_pid" 2>/dev/null; then
        echo "the host did not load the session's $((2 * channels)) plugins:" >&2
        tail -n 40 "$logs/app.log" >&2 || true
        stop_host
        echo "host exit status after SIGTERM: $host_status"
        exit 1
    fi
    sleep 0.2
done
loaded=$(grep -c "\[F3-measure\] loaded '" "$logs/app.log" || true)
sleep 2
echo "host $host_pid running on $channels stereo channels, $loaded plugins loaded"
report_process 0
rss_start=$(proc_field "$host_pid" VmRSS)
connected_before=$(host_connected_count)
echo "host ports connected: $connected_before"

# An outside client that lists the ports for the whole run, as a patchbay does: every
# 100 ms, and every 50 ms with the random second kills.
poll_interval=0.1
if ((random_kills)); then
    poll_interval=0.05
fi
(
    while :; do
        timeout -k 1 "$tool_limit" jack_lsp -s "$server" -c >/dev/null 2>&1 || true
        sleep "$poll_interval"
    done
) &
poller_pid=$!

# How many lines the host's log has.
log_lines() { wc -l <"$logs/app.log" 2>/dev/null || echo 0; }

# What the host's log says after its line $1: "stalled" when the heartbeat found no audio
# callbacks after a recovery; "back N" when the host's last recovery was followed by audio
# callbacks, the first of them N ms before the line that says so, and no loss since;
# "waiting" otherwise.
host_state_since() {
    tail -n +"$(($1 + 1))" "$logs/app.log" 2>/dev/null | awk '
        /^\[AUDIO\] Device recovered/ { recovered = 1; back = ""; next }
        /^\[AUDIO\] Device lost/ { back = ""; next }
        /^\[AUDIO\] Heartbeat: no audio callbacks in / { if (recovered) stalled = 1; next }
        /^\[AUDIO\] Heartbeat: audio callbacks running again/ {
            ago = $0; sub(/.*\(/, "", ago); sub(/ ms ago\).*/, "", ago); back = ago + 0; next }
        END { if (stalled) print "stalled"; else if (back != "") print "back " back; else print "waiting" }'
}

# Kills the server and starts it again after 1 s; 1 when it did not come up. What the host
# logs from the kill on (log_mark) is about the server started here.
kill_and_restart() {
    # A server that ended by itself is only waited for.
    kill -KILL "$dummy_jack_pid" 2>/dev/null || true
    wait "$dummy_jack_pid" 2>/dev/null || true
    dummy_jack_pid=
    log_mark=$(log_lines)
    sleep 1
    restart_server
}

failed=0
stalls=0
log_mark=0
port_times=()
server_failures=0
registry_full=0
server_lost=0
dumps=0
host_ended=0
over_30=0
fewer=0
times=()
done_cycles=0
for ((cycle = 1; cycle <= cycles; cycle++)); do
    if ! kill_and_restart; then
        echo "cycle $cycle: the JACK server did not come up in five starts - the run ends here" >&2
        tail -n 20 "$work/server-failures.log" >&2 || true
        break
    fi
    if ((random_kills)); then
        # start_dummy_jack returns once the server answers.
        delay=$((200 + RANDOM % 2801))
        sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
        if ! kill_and_restart; then
            echo "cycle $cycle: the JACK server did not come up in five starts - the run ends here" >&2
            tail -n 20 "$work/server-failures.log" >&2 || true
            break
        fi
    fi
    restarted=$(now_ms)

    # Recovered once the host's audio callbacks run again after its last recovery and as
    # many of its ports are connected as before the cycle; then watched 3 s longer. A
    # heartbeat stall after a recovery fails the cycle.
    recovered=0
    stalled=0
    ports_ms=
    until (($(now_ms) - restarted > 60000)); do
        if ! kill -0 "$host_pid" 2>/dev/null; then
            echo "cycle $cycle: the host has ended" >&2
            host_ended=1
            break
        fi
        if [[ -z $ports_ms ]] && host_connected && (($(host_connected_count) >= connected_before)); then
            ports_ms=$(($(now_ms) - restarted))
        fi
        state=$(host_state_since "$log_mark")
        if [[ $state == stalled ]]; then
            stalled=1
            break
        fi
        if [[ -n $ports_ms && $state == back* ]]; then
            elapsed=$(($(now_ms) - ${state#back } - restarted))
            ((elapsed >= 0)) || elapsed=0
            recovered=1
            break
        fi
        sleep 0.05
    done
    if ((recovered)); then
        watch_until=$(($(now_ms) + 3000))
        while (($(now_ms) < watch_until)) && kill -0 "$host_pid" 2>/dev/null; do
            if [[ $(host_state_since "$log_mark") == stalled ]]; then
                stalled=1
                break
            fi
            sleep 0.1
        done
    fi
    if ((host_ended)); then
        failed=$((failed + 1))
        break
    fi
    done_cycles=$cycle

    if ((stalled)); then
        failed=$((failed + 1))
        stalls=$((stalls + 1))
        printf 'cycle %d: heartbeat stall after the recovery (%d s after the restart): %s\n' "$cycle" \
            $((($(now_ms) - restarted) / 1000)) "$(tail -n +"$((log_mark + 1))" "$logs/app.log" |
                grep -m1 '^\[AUDIO\] Heartbeat: no audio callbacks in ' || true)"
        if ((dumps < 3)); then
            dumps=$((dumps + 1))
            dump_host_threads "$cycle"
        fi
    elif ((recovered)); then
        times+=("$elapsed")
        port_times+=("$ports_ms")
        if ((elapsed > 30000)); then
            over_30=$((over_30 + 1))
        fi
        if ((random_kills)); then
            printf 'cycle %d: killed again %d ms after the server answered; ' "$cycle" "$delay"
        else
            printf 'cycle %d: ' "$cycle"
        fi
        printf 'recovered in %d.%03d s (ports back in %d.%03d s)\n' $((elapsed / 1000)) $((elapsed % 1000)) \
            $((ports_ms / 1000)) $((ports_ms % 1000))
    elif ! server_answers; then
        elapsed=$(($(now_ms) - restarted))
        server_lost=$((server_lost + 1))
        printf 'cycle %d: not counted - after %d s the server does not answer jack_lsp either\n' "$cycle" \
            $((elapsed / 1000))
    else
        elapsed=$(($(now_ms) - restarted))
        failed=$((failed + 1))
        connected_now=$(host_connected_count)
        if ((connected_now > 0)); then
            fewer=$((fewer + 1))
        fi
        printf 'cycle %d: NOT recovered after %d s (the server answers jack_lsp): %d of the %d ports connected before, %s\n' \
            "$cycle" $((elapsed / 1000)) "$connected_now" "$connected_before" \
            "$([[ $(host_state_since "$log_mark") == back* ]] && echo "audio callbacks running" ||
                echo "no audio callbacks since the last recovery")"
        # The first few suffice: a host that stays stuck shows the same stacks every cycle.
        if ((dumps < 3)); then
            dumps=$((dumps + 1))
            dump_host_threads "$cycle"
        fi
    fi

    if ((cycle % 10 == 0)); then
        report_process "$cycle"
    fi
done

rss_end=0
if [[ -n $host_pid ]] && kill -0 "$host_pid" 2>/dev/null; then
    rss_end=$(proc_field "$host_pid" VmRSS)
fi
stop_host
status=$host_status

sorted=$(printf '%s\n' "${times[@]:-}" | sort -n | grep -v '^$' || true)
sorted_ports=$(printf '%s\n' "${port_times[@]:-}" | sort -n | grep -v '^$' || true)
count=$(printf '%s\n' "$sorted" | grep -c . || true)
echo
echo "cycles: $done_cycles of $cycles$( ((random_kills)) && echo " (random second kills)"), recovered: $count, not recovered by the host: $failed ($fewer of them with fewer ports connected than before, $stalls with a heartbeat stall after the recovery), beyond 30 s: $over_30"
echo "server faults (not counted): $server_failures starts that did not come up ($registry_full of them refused while the machine's eight JACK server places were taken), $server_lost cycles without an answering server"
if ((count > 0)); then
    pick() { printf '%s\n' "$1" | sed -n "$2p"; }
    for measure in "audio back:$sorted" "ports back:$sorted_ports"; do
        values=${measure#*:}
        printf 'recovery after the restart (%s): min %s ms, median %s ms, p90 %s ms, max %s ms\n' "${measure%%:*}" \
            "$(pick "$values" 1)" "$(pick "$values" $(((count + 1) / 2)))" "$(pick "$values" $(((count * 9 + 9) / 10)))" \
            "$(pick "$values" "$count")"
    done
fi
if ((host_ended)) || ((rss_end == 0)); then
    rss_end=$rss_start
fi
growth=$((rss_end - rss_start))
printf 'RSS: %.1f MB after the start, %.1f MB after the last cycle (%+.1f MB)\n' "$(echo "$rss_start / 1024" | bc -l)" \
    "$(echo "$rss_end / 1024" | bc -l)" "$(echo "$growth / 1024" | bc -l)"
echo "host exit status after SIGTERM: $status"

if ((failed > 0 || status != 0 || growth >= 5 * 1024 || done_cycles < cycles)); then
    exit 1
fi
