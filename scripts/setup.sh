#!/usr/bin/env bash
# Installs every Debian package that the build, the application and the tests
# need. Idempotent: prints nothing and touches nothing when all are present.
set -euo pipefail

packages=(
    # toolchain
    build-essential cmake ninja-build pkg-config ccache mold
    # JUCE 7 and the libraries its modules link on Linux
    juce-modules-source
    libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxcomposite-dev libxcursor-dev libxext-dev libxinerama-dev libxrandr-dev libxrender-dev
    libcurl4-openssl-dev libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
    fonts-dejavu-core fonts-liberation2 libxss1
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    zam-plugins jackd2 xvfb xauth xdotool procps psmisc
    # every thread's stack of a host process that misses a test's deadline; a JACK server
    # stopped while it makes its metadata database, in a test of the JACK helper
    gdb
    # a window manager for the tests of window frames (Tests/Support/PrivateDisplay.h)
    openbox
    # fuzz campaigns (clang with libFuzzer and its sanitizer runtimes); the test run's
    # corpus replay uses gcc's
    clang-14 libclang-rt-14-dev libfuzzer-14-dev
)

# One dpkg-query for all: packages it does not know print nothing, so anything
# not reported as installed is missing.
declare -A state=()
while read -r name status; do
    [[ -n $name ]] && state[$name]=$status
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)

missing=()
for package in "${packages[@]}"; do
    [[ ${state[$package]:-} == installed ]] || missing+=("$package")
done

if (( ${#missing[@]} == 0 )); then
    exit 0
fi

if (( EUID == 0 )); then
    as_root=()
else
    as_root=(sudo)
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable real-time priority; answer before it can ask.
echo "jackd2 jackd/tweak_rt_limits boolean false" | "${as_root[@]}" debconf-set-selections
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}"
