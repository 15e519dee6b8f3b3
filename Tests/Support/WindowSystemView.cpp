#include "Support/WindowSystemView.h"

#include <gtest/gtest.h>

#include "Support/MessagePump.h"
#include "Support/TestDisplay.h"
#include "Support/XDesktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>

namespace ko::test
{
namespace
{
::Display* asDisplay (void* d) { return static_cast<::Display*> (d); }
} // namespace

WindowSystemView::WindowSystemView()
{
    // Every question below has its empty answer without a connection; the test is told why.
    juce::String why;
    display = openXConnection (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}), why);
    if (display == nullptr)
        ADD_FAILURE() << "WindowSystemView: " << why;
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

juce::Image WindowSystemView::imageOf (juce::Component& window)
{
    auto* d = asDisplay (display);
    auto area = pixelBoundsOf (handleOf (window));
    if (area.isEmpty())
        return {};

    // Only what lies on the screen can be read.
    area = area.getIntersection ({ 0, 0, DisplayWidth (d, DefaultScreen (d)), DisplayHeight (d, DefaultScreen (d)) });
    if (area.isEmpty())
        return {};

    // XDestroyImage is a macro.
    const auto destroy = [] (::XImage* i) { XDestroyImage (i); };
    std::unique_ptr<::XImage, decltype (destroy)> shot (::XGetImage (d, DefaultRootWindow (d), area.getX(), area.getY(),
                                                                     (unsigned int) area.getWidth(),
                                                                     (unsigned int) area.getHeight(), AllPlanes, ZPixmap),
                                                        destroy);
    if (shot == nullptr)
        return {};

    juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
            image.setPixelAt (x, y, juce::Colour ((juce::uint32) XGetPixel (shot.get(), x, y)).withAlpha (1.0f));
    return image;
}

bool WindowSystemView::isOnTop (juce::Component& window)
{
    const auto handle = handleOf (window);
    const auto area = pixelBoundsOf (handle);
    const auto ours = topLevelOf (handle);
    auto* d = asDisplay (display);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (area.isEmpty() || ours == 0 || ::XQueryTree (d, DefaultRootWindow (d), &root, &parent, &children, &count) == 0)
        return false;

    // The root's children from the top of the stack down: the first viewable one at a
    // point is what shows there.
    const auto topmostAt = [&] (juce::Point<int> p) -> ::Window
    {
        for (auto i = (int) count; --i >= 0;)
        {
            ::XWindowAttributes a {};
            if (::XGetWindowAttributes (d, children[i], &a) != 0 && a.map_state == IsViewable
                && juce::Rectangle<int> (a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width)
                       .contains (p))
                return children[i];
        }
        return 0;
    };

    const auto inside = area.reduced (1);
    bool onTop = true;
    for (const auto p : { inside.getCentre(), inside.getTopLeft(), inside.getTopRight(), inside.getBottomLeft(),
                          inside.getBottomRight() })
        onTop = onTop && topmostAt (p) == (::Window) ours;

    if (children != nullptr)
        ::XFree (children);
    return onTop;
}

bool WindowSystemView::hasFocus (juce::Component& window)
{
    return focusIsIn (asDisplay (display), (::Window) handleOf (window));
}

juce::Rectangle<int> WindowSystemView::pixelBoundsOf (unsigned long handle) const
{
    auto* d = asDisplay (display);
    ::XWindowAttributes attributes {};
    ::Window child = 0;
    int x = 0, y = 0;
    if (handle == 0 || ::XGetWindowAttributes (d, handle, &attributes) == 0 || attributes.map_state != IsViewable
        || ::XTranslateCoordinates (d, handle, attributes.root, 0, 0, &x, &y, &child) == 0)
        return {};
    return { x, y, attributes.width, attributes.height };
}

unsigned long WindowSystemView::topLevelOf (unsigned long handle) const
{
    auto window = (::Window) handle;
    while (window != 0)
    {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (::XQueryTree (asDisplay (display), window, &root, &parent, &children, &count) == 0)
            return 0;
        if (children != nullptr)
            ::XFree (children);
        if (parent == root)
            return window;
        window = parent;
    }
    return 0;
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
