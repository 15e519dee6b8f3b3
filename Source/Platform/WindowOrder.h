#pragma once

namespace ko::platform
{
// Keeping one top-level window above another. On X11 a window manager keeps a window
// above the one it is transient for; without a window manager (or while both are plain
// siblings under the same parent) the window is restacked directly above the other.
// Arguments are native window handles (juce::ComponentPeer::getNativeHandle).

/** Makes `window` transient for `host` and, when both have the same parent, restacks it
    directly above `host`. Returns false when there is no windowing system to ask or a
    handle is null. */
bool keepAbove (void* window, void* host);

/** The window `window` is transient for, or null. */
void* transientFor (void* window);

/** True when both windows have the same parent and `window` is stacked directly above
    `other` (no sibling between them). */
bool isDirectlyAbove (void* window, void* other);

/** True when both windows have the same parent and `window` is stacked above `other`. */
bool isAbove (void* window, void* other);
} // namespace ko::platform
