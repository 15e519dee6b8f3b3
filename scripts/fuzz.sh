#!/usr/bin/env bash
# Fuzzing the readers of outside input (targets in Fuzz/targets/).
#
#   scripts/fuzz.sh TARGET SECONDS   a campaign on one target; inputs that reach new code
#                                    are merged into Fuzz/corpus/TARGET, crashes, hangs and
#                                    leaks are kept in build-fuzz/artifacts/TARGET/
#   scripts/fuzz.sh --regress        runs each target over its committed corpus once, as
#                                    the test run does: the normal build's gcc replay
#                                    programs (ctest -L fuzz in build/)
#   scripts/fuzz.sh --list           the targets
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

usage() {
    echo "usage: scripts/fuzz.sh TARGET SECONDS | --regress | --list" >&2
    exit 2
}

targets() {
    local f
    for f in Fuzz/targets/*.cpp; do
        basename "$f" .cpp
    done
}

build() {
    bash scripts/setup.sh
    cmake --preset fuzz >/dev/null
    cmake --build build-fuzz --target "$@"
}

(( $# >= 1 )) || usage

case $1 in
    --list)
        targets
        ;;
    --regress)
        (( $# == 1 )) || usage
        bash scripts/setup.sh
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build build --target ko_fuzzers
        ctest --test-dir build -L fuzz --no-tests=error --output-on-failure -j"$(nproc)"
        ;;
    *)
        (( $# == 2 )) || usage
        target=$1
        seconds=$2
        if ! targets | grep -x -- "$target" >/dev/null; then
            echo "fuzz: no target called '$target'; the targets are:" >&2
            targets >&2
            exit 2
        fi
        if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
            echo "fuzz: SECONDS must be a whole number above zero, not '$seconds'" >&2
            exit 2
        fi
        build "fuzz_$target"

        corpus="Fuzz/corpus/$target"
        artifacts="build-fuzz/artifacts/$target"
        found=$(mktemp -d "${TMPDIR:-/tmp}/ko-fuzz-$target.XXXXXX")
        trap 'rm -rf "$found"' EXIT
        mkdir -p "$artifacts"
        dict=()
        [[ -f Fuzz/dict/$target.dict ]] && dict=(-dict="Fuzz/dict/$target.dict")

        # New inputs go to a scratch folder first; the merge keeps only those that reach
        # code the committed corpus does not, so the corpus grows by what matters.
        status=0
        "build-fuzz/Fuzz/fuzz_$target" "${dict[@]}" -max_total_time="$seconds" -timeout=1 \
            -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
            "$found" "$corpus" || status=$?
        "build-fuzz/Fuzz/fuzz_$target" -merge=1 -timeout=1 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" \
            "$corpus" "$found" \
            2>&1 | grep -E '^MERGE-OUTER: [0-9]+ new files' || true
        if (( status != 0 )); then
            echo "fuzz: $target ended with status $status; a crash, hang or leak it found is in $artifacts/" >&2
        fi
        exit "$status"
        ;;
esac
