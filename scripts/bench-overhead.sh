#!/usr/bin/env bash
# Measures the host's own cost per audio block, with no plugin in the chain: the headless
# bench runs "protocol=repeat" with "chain=no_plugins" on sessions of 1, 8 and 32 mono
# channels against a private JACK dummy server, and this prints the wall time per block
# (p50 and p99, median over the repetitions) and the cost of each further channel (the
# least-squares slope over the three sessions).
#
# Needs scripts/setup.sh's packages; builds the host and the signal tool when they are
# missing. Settings (environment): SECS (window per repetition, default 10), REPS
# (measured repetitions, default 3), PERIOD (JACK period in frames, default 256),
# KO_BUILD_DIR (default build), KEEP=1 keeps the run files and prints where they are.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KO_BUILD_DIR:-$root/build}
secs=${SECS:-10}
reps=${REPS:-3}
period=${PERIOD:-256}
channel_counts=(1 8 32)

host="$build/KOStagebay"
tool="$build/Benchmarks/ko_pink_noise_wav"
if [[ ! -x $host || ! -x $tool ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target KOStagebay ko_pink_noise_wav
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ko-bench-overhead.XXXXXX")
server="ko-overhead-$$"
source "$root/scripts/dummy-jack.sh"
# shellcheck disable=SC2317 # called through the trap
cleanup() {
    stop_dummy_jack
    if [[ ${KEEP:-0} == 1 ]]; then
        echo "run files kept under $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

start_dummy_jack "$server" "$period" 2 "$work/jackd.log"

# A home of its own: the bench never touches the user's settings, sessions or logs.
home="$work/home"
mkdir -p "$home/Desktop" "$home/.config"
# shellcheck disable=SC2016 # $HOME is for the reader of the file, not this shell
echo 'XDG_DESKTOP_DIR="$HOME/Desktop"' >"$home/.config/user-dirs.dirs"
marker="$home/Desktop/KO Stagebay Logs/bench_done.marker"

signal="$work/pink-v1.wav"
"$tool" "$signal" 30 48000 >/dev/null

# The median of the numbers on stdin (the lower middle one for an even count).
median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; print v[int((NR + 1) / 2)] }'
}

# The value of a header key in a run file.
header_value() {
    awk -F'\t' -v key="$2" '$1 == key { print $2; exit }' "$1"
}

printf '%-9s %14s %14s %8s\n' channels wall_p50_us wall_p99_us runs
points=()
for n in "${channel_counts[@]}"; do
    session="$work/session-$n.kosn"
    {
        printf '<Session><Rack>'
        for ((i = 0; i < n; i++)); do printf '<Channel type="mono"/>'; done
        printf '</Rack></Session>\n'
    } >"$session"

    bench_root="$work/root-$n"
    mkdir -p "$bench_root"
    spec="$work/overhead-$n.spec"
    cat >"$spec" <<SPEC
protocol=repeat
repetitions=$reps
warmup=1
secs=$secs
settle=2
chain=no_plugins
label=overhead-${n}ch
benchdir=$bench_root
signalfile=$signal
session="$session"
SPEC

    rm -f "$marker"
    env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
        XDG_CACHE_HOME="$home/.cache" JACK_DEFAULT_SERVER="$server" JACK_NO_AUDIO_RESERVATION=1 \
        timeout $(((reps + 1) * (secs + 10) + 120)) "$host" "KOStagebayBench:$spec" >"$work/host-$n.log" 2>&1 || true
    if [[ ! -f $marker ]] || [[ $(head -n 1 "$marker" | tr -d '\r') != OK ]]; then
        echo "bench-overhead: the bench on $n channel(s) did not end OK:" >&2
        [[ -f $marker ]] && tr -d '\r' <"$marker" >&2
        tail -n 20 "$work/host-$n.log" >&2
        exit 1
    fi

    p50s=() p99s=()
    for file in "$bench_root"/Bench/Runs/*.run.txt; do
        [[ $(header_value "$file" protocol.warmup) == 0 ]] || continue
        p50s+=("$(header_value "$file" metric.wall_us.p50)")
        p99s+=("$(header_value "$file" metric.wall_us.p99)")
    done
    p50=$(printf '%s\n' "${p50s[@]}" | grep -v '^$' | median) || { echo "bench-overhead: no wall p50 in the runs of $n channel(s)" >&2; exit 1; }
    p99=$(printf '%s\n' "${p99s[@]}" | grep -v '^$' | median) || { echo "bench-overhead: no wall p99 in the runs of $n channel(s)" >&2; exit 1; }
    printf '%-9s %14s %14s %8s\n' "$n" "$p50" "$p99" "${#p50s[@]}"
    points+=("$n $p50 $p99")
done

# Least squares over (channels, microseconds): the cost of one more channel.
printf '%s\n' "${points[@]}" | awk '
    { n++; x += $1; xx += $1 * $1; a += $2; xa += $1 * $2; b += $3; xb += $1 * $3 }
    END {
        d = n * xx - x * x
        printf "per-channel slope: wall_p50 %.4f us/channel, wall_p99 %.4f us/channel (least squares over %d sessions)\n",
               (n * xa - x * a) / d, (n * xb - x * b) / d, n
    }'
echo "(period $period frames at 48000 Hz, chain=no_plugins, $reps x ${secs}s per session after one warm-up)"
