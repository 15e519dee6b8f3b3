#pragma once

// JUCE's own X11 connection, for the few window-system requests JUCE 7 does not make itself.
// The including file defines JUCE_GUI_BASICS_INCLUDE_XHEADERS before its first JUCE include:
// juce_gui_basics.h only exposes the X11 internals with that switch on.
#if ! JUCE_GUI_BASICS_INCLUDE_XHEADERS
 #error "define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1 before including any JUCE header"
#endif

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko::platform::x11
{
/** JUCE's display connection, or null before JUCE opened one (or without a display). */
inline ::Display* display()
{
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    return system != nullptr ? system->getDisplay() : nullptr;
}

/** A peer's native handle as the X11 window it is. */
inline ::Window asWindow (void* handle)
{
    return (::Window) reinterpret_cast<juce::pointer_sized_uint> (handle);
}
} // namespace ko::platform::x11
