#!/usr/bin/env bash
# Installs what is missing, builds the host and runs it (arguments pass through).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target KOStagebay

if [[ -z ${DISPLAY:-} ]]; then
    exec xvfb-run -a build/KOStagebay "$@"
fi
exec build/KOStagebay "$@"
