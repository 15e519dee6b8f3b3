// JUCE's own X11 connection and its peers' windows are reached through its internal
// headers, which juce_gui_basics.h only exposes with this switch on.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "Platform/SidewaysWheel.h"

#include "Platform/JuceX11.h"

#include <dlfcn.h>

// Xlib's event as it came over the wire: only ever handed on to Xlib's own converter.
struct _xEvent;

namespace ko::platform
{
namespace
{
// Xlib's hook for turning a wire event of one type into an XEvent (XESetWireToEvent, for
// extensions): the one place that sees every event JUCE's connection reads, before any of
// JUCE's ways of taking events from the queue.
using Converter = Bool (*) (::Display*, XEvent*, _xEvent*);
using SetConverter = Converter (*) (::Display*, int, Converter);

// What JUCE's X11 layer gives for a press of button 4 or 5.
constexpr float notch = 50.0f / 256.0f;

Converter xlibConverter = nullptr;

void deliver (::Window window, int x, int y, bool right)
{
    // The window may have gone since the press: only a peer that still has it hears of it.
    for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
    {
        auto* peer = juce::ComponentPeer::getPeer (i);

        if (peer == nullptr || x11::asWindow (peer->getNativeHandle()) != window)
            continue;

        juce::MouseWheelDetails wheel;
        wheel.deltaX = right ? -notch : notch;
        wheel.deltaY = 0.0f;
        wheel.isReversed = false;
        wheel.isSmooth = false;
        wheel.isInertial = false;

        // As JUCE places its own wheel events: the press's pixels in the window over the
        // peer's scale.
        const auto scale = (float) peer->getPlatformScaleFactor();
        peer->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse,
                                juce::Point<float> ((float) x, (float) y) / scale, juce::Time::currentTimeMillis(),
                                wheel);
        return;
    }
}

// Runs inside Xlib with the display locked, on whichever thread reads the connection (the
// message thread, for JUCE's): it converts as Xlib does and only posts the sideways notch
// on. The press itself still goes to JUCE, which takes its modifier keys before it drops it.
Bool convert (::Display* display, XEvent* event, _xEvent* wire)
{
    const auto converted = xlibConverter (display, event, wire);

    if (converted && event->type == ButtonPress && (event->xbutton.button == 6 || event->xbutton.button == 7))
    {
        const auto window = event->xbutton.window;
        const auto x = event->xbutton.x, y = event->xbutton.y;
        const bool right = event->xbutton.button == 7;
        juce::MessageManager::callAsync ([window, x, y, right] { deliver (window, x, y, right); });
    }

    return converted;
}
} // namespace

void startDeliveringSidewaysWheel()
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto* display = x11::display();

    if (display == nullptr)
        return;

    // JUCE loads Xlib at run time rather than linking it: ask the copy it loaded.
    auto* xlib = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);

    if (xlib == nullptr)
        return;

    if (auto* setConverter = reinterpret_cast<SetConverter> (dlsym (xlib, "XESetWireToEvent")))
    {
        // Held until the converter it hands back is kept, so no event is converted before.
        // Set again on the same display, it hands back this one, which is not Xlib's.
        const juce::XWindowSystemUtilities::ScopedXLock xLock;
        const auto previous = setConverter (display, ButtonPress, convert);

        if (previous != convert)
            xlibConverter = previous;
    }

    dlclose (xlib);
}
} // namespace ko::platform
