#!/usr/bin/env bash
# The rooms of Source/, lowest first. A file includes headers of its own room and of rooms
# before it, never of a room after it. The room of a file is its first folder under Source/
# (Source/Bench/Records is the Bench room, Source/UI/Main the UI room); a file directly in
# Source/ (the executable's main) belongs to the top room.
rooms="Platform Foundation Tuning Probe Live Catalogue Scanning Rack Session Engine Bench UI App"

# Usage: check-layers.sh [ROOT]   (ROOT holds Source/; default: $KO_LAYERS_ROOT, else this
# repository). Prints "FILE:LINE: ROOM includes ROOM (upward): HEADER" for each include that
# runs up, then "N upward includes"; exits 1 when N is not 0 or when a file lies in a folder
# that is no room.
set -euo pipefail

root="${1:-${KO_LAYERS_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}}"
if [[ ! -d "$root/Source" ]]; then
    echo "check-layers: no Source/ folder in $root" >&2
    exit 2
fi
cd "$root/Source"

mapfile -d '' files < <(find . -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cxx' -o -name '*.c' \) \
    -printf '%P\0' | sort -z)
if (( ${#files[@]} == 0 )); then
    echo "0 upward includes"
    exit 0
fi

# An include is looked up as the compiler does: beside the including file first, then from
# Source/. One that names no file of the tree (a generated header, say) is left alone unless
# its first folder names a room.
awk -v rooms="$rooms" '
function roomOf(path,    parts) {
    if (split(path, parts, "/") < 2)
        return top
    return parts[1]
}
function normalised(path,    parts, kept, n, k, i, out) {
    n = split(path, parts, "/")
    k = 0
    for (i = 1; i <= n; ++i) {
        if (parts[i] == "" || parts[i] == ".")
            continue
        if (parts[i] == "..") {
            if (k == 0)
                return ""
            --k
            continue
        }
        kept[++k] = parts[i]
    }
    out = ""
    for (i = 1; i <= k; ++i)
        out = out (i > 1 ? "/" : "") kept[i]
    return out
}
function exists(path,    line, status) {
    if (path == "")
        return 0
    status = (getline line < path)
    close(path)
    return status >= 0
}
function report(message) {
    print "Source/" FILENAME ":" message
    ++failures
}
BEGIN {
    count = split(rooms, order, " ")
    for (i = 1; i <= count; ++i)
        rank[order[i]] = i
    top = order[count]
}
FNR == 1 {
    self = roomOf(FILENAME)
    folder = FILENAME
    sub(/[^\/]*$/, "", folder)
    if (!(self in rank))
        report(" " self "/ is no room: place the file in a room, or add the room to scripts/check-layers.sh")
}
/^[ \t]*#[ \t]*include[ \t]*"/ {
    header = $0
    sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", header)
    sub(/".*$/, "", header)
    beside = normalised(folder header)
    if (exists(beside))
        target = roomOf(beside)
    else if (exists(normalised(header)))
        target = roomOf(normalised(header))
    else if (header !~ /\//)
        target = self
    else {
        split(header, parts, "/")
        target = parts[1]
    }
    if ((self in rank) && (target in rank) && rank[target] > rank[self]) {
        report(FNR ": " self " includes " target " (upward): " header)
        ++upward
    }
}
END {
    print upward + 0 " upward includes"
    exit failures > 0 ? 1 : 0
}
' "${files[@]}"
