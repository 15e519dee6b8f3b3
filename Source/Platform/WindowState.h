#pragma once

namespace ko::platform
{
// Full screen as the desktop's window manager does it. On X11 a window manager that follows
// the desktop conventions takes a window full screen on request (_NET_WM_STATE_FULLSCREEN):
// it removes the title bar and borders and gives the window its whole monitor, above any
// panel; then it reports the new size like any other. Placing the framed window over the
// screen ourselves leaves the title bar to the window manager's mercy and its size to
// whatever it makes of the request. Arguments are native window handles
// (juce::ComponentPeer::getNativeHandle).

/** Asks the window manager to show `window` full screen, or to stop. False when there is
    no windowing system, no window manager offering it, or the handle is null: the caller
    places the window itself. */
bool requestFullScreen (void* window, bool fullScreen);

/** True when the window manager shows `window` full screen now. */
bool isFullScreen (void* window);

/** Hands the window manager the size limits that JUCE's peer of `window` holds now (the
    limits of its constrainer), as JUCE does itself only when the window system next reports
    the window's bounds. False when there is no windowing system or the handle is null. */
bool handSizeLimitsToWindowManager (void* window);

/** The window's bounds as the window system holds them now (top-left on the screen and
    size, in physical pixels), asked from the server rather than taken from the last
    report; false when they cannot be read. */
bool currentBounds (void* window, int& x, int& y, int& width, int& height);
} // namespace ko::platform
