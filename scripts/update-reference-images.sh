#!/usr/bin/env bash
# Renders the user-interface tests' components again and stores what they show as the new
# reference images in Tests/UI/reference/. Look at every changed PNG before committing it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
# Each test program of the label starts a display of its own.
KO_UPDATE_REFERENCE_IMAGES=1 env -u DISPLAY ctest --test-dir build -L ui --output-on-failure
git status --short Tests/UI/reference
