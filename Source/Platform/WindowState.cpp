// JUCE's own X11 connection and its loaded X11 entry points are reached through its
// internal headers, which juce_gui_basics.h only exposes with this switch on.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "Platform/WindowState.h"

#include "Platform/JuceX11.h"

namespace ko::platform
{
namespace
{
using x11::asWindow;
using x11::display;

/** Whether the atom list property of `window` holds `wanted`. */
bool listHolds (::Display* d, ::Window window, Atom property, Atom wanted)
{
    // An atom that nobody on the display has interned comes back as None; without this check the
    // search could compare against an atom that names nothing.
    if (property == None || wanted == None)
        return false;

    // Reads at most 1024 entries from offset 0 and leaves the property in place (the `false`); the
    // wrapper object frees the data when it goes out of scope.
    const juce::XWindowSystemUtilities::GetXProperty list (d, window, property, 0, 1024, false, XA_ATOM);

    // A property the window does not have, or one of another type, ends here, before its bytes are
    // cast to atoms.
    if (! list.success || list.actualFormat != 32 || list.actualType != XA_ATOM)
        return false;

    // Xlib returns format 32 items as C longs, 8 bytes each on 64-bit Linux, so stepping by a
    // 32-bit type would read wrong entries.
    const auto* atoms = reinterpret_cast<const unsigned long*> (list.data);

    for (unsigned long i = 0; i < list.numItems; ++i)
        if ((Atom) atoms[i] == wanted)
            return true;

    return false;
}
} // namespace

bool requestFullScreen (void* window, bool fullScreen)
{
    auto* d = display();

    if (d == nullptr || window == nullptr)
        return false;

    const juce::XWindowSystemUtilities::ScopedXLock xLock;
    auto* x = juce::X11Symbols::getInstance();
    const auto root = x->xRootWindow (d, x->xDefaultScreen (d));
    const auto state = juce::XWindowSystemUtilities::Atoms::getIfExists (d, "_NET_WM_STATE");
    const auto full = juce::XWindowSystemUtilities::Atoms::getIfExists (d, "_NET_WM_STATE_FULLSCREEN");

    // Only a window manager that lists the state on the root acts on the request.
    if (! listHolds (d, root, juce::XWindowSystemUtilities::Atoms::getIfExists (d, "_NET_SUPPORTED"), full))
        return false;

    XClientMessageEvent message {};
    message.type = ClientMessage;
    message.display = d;
    message.window = asWindow (window);
    message.message_type = state;
    message.format = 32;
    message.data.l[0] = fullScreen ? 1 : 0; // add or remove
    message.data.l[1] = (long) full;
    message.data.l[2] = 0;
    message.data.l[3] = 1; // from an application

    // The message goes to the root, where the window manager listens through these two masks;
    // message.window tells it which window is meant. A true result means the request was sent, not
    // that the window has changed yet.
    x->xSendEvent (d, root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                   reinterpret_cast<XEvent*> (&message));
    // Xlib may only have queued the event so far; flushing gets it to the server without waiting
    // for later traffic.
    x->xFlush (d);
    return true;
}

bool isFullScreen (void* window)
{
    auto* d = display();

    if (d == nullptr || window == nullptr)
        return false;

    const juce::XWindowSystemUtilities::ScopedXLock xLock;
    // This reads the state from the window itself, not from the root, so it follows what is set
    // there and not what requestFullScreen last asked for.
    return listHolds (d, asWindow (window), juce::XWindowSystemUtilities::Atoms::getIfExists (d, "_NET_WM_STATE"),
                      juce::XWindowSystemUtilities::Atoms::getIfExists (d, "_NET_WM_STATE_FULLSCREEN"));
}

bool handSizeLimitsToWindowManager (void* window)
{
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();

    if (display() == nullptr || system == nullptr || window == nullptr)
        return false;

    system->updateConstraints (asWindow (window));
    return true;
}

bool currentBounds (void* window, int& left, int& top, int& width, int& height)
{
    auto* d = display();

    if (d == nullptr || window == nullptr)
        return false;

    const juce::XWindowSystemUtilities::ScopedXLock xLock;
    auto* x = juce::X11Symbols::getInstance();
    ::Window root = 0, child = 0;
    int wx = 0, wy = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;

    // wx and wy are relative to the parent, which may be a window manager's frame, so they are not
    // used as the screen position; the call also supplies the root needed below.
    if (x->xGetGeometry (d, (::Drawable) asWindow (window), &root, &wx, &wy, &w, &h, &border, &depth) == 0)
        return false;

    // Maps the window's own corner (0, 0) to root coordinates. On either failure width and height
    // keep the caller's values.
    if (x->xTranslateCoordinates (d, asWindow (window), root, 0, 0, &left, &top, &child) == 0)
        return false;

    width = (int) w;
    height = (int) h;
    return true;
}
} // namespace ko::platform
