#include "Support/WindowSystemView.h"

#include "Support/MessagePump.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace ko::test
{
namespace
{
::Display* asDisplay (void* d) { return static_cast<::Display*> (d); }
} // namespace

WindowSystemView::WindowSystemView()
    : display (::XOpenDisplay (nullptr))
{
}

WindowSystemView::~WindowSystemView()
{
    if (display != nullptr)
        ::XCloseDisplay (asDisplay (display));
}

juce::Rectangle<int> WindowSystemView::boundsOf (juce::Component& window)
{
    const auto handle = (::Window) handleOf (window);
    ::Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    if (handle == 0 || ::XGetGeometry (asDisplay (display), handle, &root, &x, &y, &w, &h, &border, &depth) == 0
        || ::XTranslateCoordinates (asDisplay (display), handle, root, 0, 0, &x, &y, &child) == 0)
        return {};
    const auto& desktop = juce::Desktop::getInstance();
    return (desktop.getDisplays().physicalToLogical (juce::Rectangle<int> (x, y, (int) w, (int) h).toFloat())
            / desktop.getGlobalScaleFactor())
        .toNearestInt();
}

void WindowSystemView::resize (juce::Component& window, int width, int height)
{
    if (const auto handle = (::Window) handleOf (window))
    {
        ::XResizeWindow (asDisplay (display), handle, (unsigned int) width, (unsigned int) height);
        ::XFlush (asDisplay (display));
    }
}

void WindowSystemView::maximise (juce::Component& window, bool shouldBeMaximised)
{
    const auto handle = (::Window) handleOf (window);
    if (handle == 0)
        return;

    auto* d = asDisplay (display);
    ::XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = handle;
    event.xclient.message_type = ::XInternAtom (d, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = shouldBeMaximised ? 1 : 0; // add or remove
    event.xclient.data.l[1] = (long) ::XInternAtom (d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    event.xclient.data.l[2] = (long) ::XInternAtom (d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    event.xclient.data.l[3] = 2; // a person's request, through a pager or a button
    ::XSendEvent (d, DefaultRootWindow (d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    ::XFlush (d);
}

unsigned long WindowSystemView::handleOf (juce::Component& window) const
{
    auto* peer = window.getPeer();
    return display != nullptr && peer != nullptr
        ? (unsigned long) reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle())
        : 0;
}

bool near (juce::Rectangle<int> a, juce::Rectangle<int> b)
{
    return std::abs (a.getX() - b.getX()) <= 1 && std::abs (a.getY() - b.getY()) <= 1
        && std::abs (a.getRight() - b.getRight()) <= 1 && std::abs (a.getBottom() - b.getBottom()) <= 1;
}

bool waitUntilSettled (juce::Component& window, WindowSystemView& view,
                       std::function<bool (juce::Rectangle<int>)> wanted)
{
    juce::Rectangle<int> last;
    auto steadySince = juce::Time::getMillisecondCounter();
    return pumpUntil (
        [&]
        {
            const auto now = juce::Time::getMillisecondCounter();
            const auto actual = window.isShowing() ? view.boundsOf (window) : juce::Rectangle<int>();
            if (actual.isEmpty() || actual != last || ! near (actual, window.getScreenBounds()) || ! wanted (actual))
                steadySince = now;
            last = actual;
            return now - steadySince >= 500;
        },
        20000);
}
} // namespace ko::test
