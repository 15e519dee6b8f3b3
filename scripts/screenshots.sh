#!/usr/bin/env bash
# Renders every screen built so far into build/screenshots/ as PNGs, for a person to look
# at: a demo rack of zam plugins (mono, stereo, and a channel whose plugin faulted) in
# English and in Spanish, an open plugin editor window, the main window with 8 and 24
# channels, the quit question, the welcome panel, the session-name prompt, the plugin
# manager (also during and after a scan) and the plugin picker, every page of the settings
# window and the help window, the screens with text in both languages; then, on a 1280x720
# screen, the main window with eight stereo channels of zam plugins (as it opens, scrolled
# to the add/remove panel and to its last slots, at its minimum size) and the settings window on each page; and, with
# a window manager framing the windows, the quit question over the main window, the main window in full screen,
# the plugin picker opened over a plugin editor and, at the interface scale the host picks for that screen, the
# main window with unrouted strips and the add/remove panel after eight strips (also in full screen, with
# close-ups of both) and, with ten channels, the first block of eight strips as it opens and
# the second block after "9-16" is pressed while the rack is scrolled down, and, with fifteen
# channels, the second block after "+ Mono" made it wider than the window, scrolled sideways to
# the add/remove panel; the screens at the host's own scale also on a 1366x768 screen. Runs under a
# virtual display with a JACK server of its own and a fresh home folder, so nothing of
# yours is touched.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ko_screenshots

out="$root/build/screenshots"
mkdir -p "$out"
home=$(mktemp -d)
server="ko-shots-$$"
source scripts/dummy-jack.sh
# shellcheck disable=SC2317 # called through the trap
cleanup() {
    stop_dummy_jack
    rm -rf "$home"
}
trap cleanup EXIT

start_dummy_jack "$server" 256 8 "$out/jackd.log"
export JACK_DEFAULT_SERVER="$server" JACK_NO_AUDIO_RESERVATION=1

HOME="$home" xvfb-run -a -s "-screen 0 1920x1080x24" build/Tests/ko_screenshots "$out"
# What a laptop on stage shows: a 1280x720 screen.
rm -rf "$home" && mkdir -p "$home"
HOME="$home" xvfb-run -a -s "-screen 0 1280x720x24" build/Tests/ko_screenshots "$out" --laptop
# The same screen with a window manager (openbox) framing the windows: the quit question,
# full screen, the picker over an editor, and unrouted strips and the add/remove panel at
# the host's own scale for that screen, a block change with ten channels and an add that makes
# the second block wider than the window. The program starts that display itself.
rm -rf "$home" && mkdir -p "$home"
HOME="$home" build/Tests/ko_screenshots "$out" --window-manager
# The other common laptop screen, 1366x768, at the host's own scale for it.
rm -rf "$home" && mkdir -p "$home"
HOME="$home" build/Tests/ko_screenshots "$out" --window-manager 1366x768
ls -1 "$out"/*.png
