#!/usr/bin/env bash
# scripts/check-layers.sh on small trees of its own: each case writes one file into a tree
# of three rooms (Platform below Rack below App) and expects the check's status and a line
# of its output.
set -uo pipefail

check="${1:?usage: check-layers-test.sh PATH/TO/check-layers.sh}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | file written | its text | expected status | expected line
cases=(
    "own room, bare name and a lower room pass|Source/Rack/Chain.cpp|#include \"Chain.h\"\n#include \"Rack/Chain.h\"\n#include \"Platform/Clock.h\"\n|0|0 upward includes"
    "an upward include fails with file, line and both rooms|Source/Rack/Chain.cpp|#include \"Chain.h\"\n\n#include \"App/Host.h\"\n|1|Source/Rack/Chain.cpp:3: Rack includes App (upward): App/Host.h"
    "a relative path up a room is read as the room it names|Source/Platform/Clock.cpp|// clock\n#include \"../Rack/Chain.h\"\n|1|Source/Platform/Clock.cpp:2: Platform includes Rack (upward): ../Rack/Chain.h"
    "a folder that is no room fails|Source/Extras/Tool.h|#include \"Platform/Clock.h\"\n|1|Source/Extras/Tool.h: Extras/ is no room: place the file in a room, or add the room to scripts/check-layers.sh"
)

failed=0
for row in "${cases[@]}"; do
    IFS='|' read -r name file text status expected <<< "$row"
    tree="$work/tree"
    rm -rf "$tree"
    mkdir -p "$tree/Source/Platform" "$tree/Source/Rack" "$tree/Source/App"
    printf '#pragma once\n' > "$tree/Source/Platform/Clock.h"
    printf '#pragma once\n#include "Platform/Clock.h"\n' > "$tree/Source/Rack/Chain.h"
    printf '#pragma once\n#include "Rack/Chain.h"\n' > "$tree/Source/App/Host.h"
    mkdir -p "$(dirname "$tree/$file")"
    printf '%b' "$text" > "$tree/$file"

    output=$(bash "$check" "$tree" 2>&1)
    actual=$?
    if [[ "$actual" != "$status" ]] || ! grep -qxF -- "$expected" <<< "$output"; then
        echo "FAIL: $name: status $actual (expected $status), output:"
        echo "$output"
        failed=1
    else
        echo "ok: $name"
    fi
done
exit "$failed"
