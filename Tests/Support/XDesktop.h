#pragma once

#include "Support/TestDisplay.h"
#include "Support/WaitFor.h"
#include "Support/X11Errors.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace ko::test
{
/** True when the X keyboard focus is on the window or on a window inside it. */
inline bool focusIsIn (::Display* display, ::Window window)
{
    ::Window focus = None;
    int revert = 0;
    if (display == nullptr || window == None || ::XGetInputFocus (display, &focus, &revert) == 0)
        return false;

    // Up from the focused window to the root.
    while (focus != None && focus != PointerRoot && focus != window)
    {
        ::Window root = None, parent = None, *children = nullptr;
        unsigned int count = 0;
        if (::XQueryTree (display, focus, &root, &parent, &children, &count) == 0)
            return false;
        if (children != nullptr)
            ::XFree (children);
        focus = parent == root ? None : parent;
    }
    return focus == window;
}

// The X display the host is on, reached with plain Xlib as a window manager and a keyboard
// would reach it.
//
// A display that cannot be reached fails the test there and then, naming it and why; every
// question then has its empty answer at once and every wait ends at once, so the test ends
// on that failure instead of going on with no connection. A test stops there with
//     ASSERT_TRUE (screen.isOpen());
class XDesktop
{
public:
    /** The display this process and the processes it starts are on (DISPLAY). */
    XDesktop()
        : XDesktop (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}))
    {
    }

    explicit XDesktop (const juce::String& displayName)
    {
        // A window can vanish between listing and reading it; that must not end the test.
        ko::test::tolerateXErrors();
        juce::String why;
        display = ko::test::openXConnection (displayName, why);
        if (display == nullptr)
            ADD_FAILURE() << "XDesktop: " << why;

        // A desktop's window manager has created the atoms of its protocol long before an
        // application starts, and JUCE only looks them up: on a bare Xvfb they would not
        // exist, and a window would neither offer nor understand the close message. The
        // atoms live as long as this connection, so open it before the host starts.
        if (display != nullptr)
        {
            wmProtocols = ::XInternAtom (display, "WM_PROTOCOLS", False);
            wmDeleteWindow = ::XInternAtom (display, "WM_DELETE_WINDOW", False);
        }
    }

    ~XDesktop()
    {
        if (display != nullptr)
            ::XCloseDisplay (display);
    }

    XDesktop (const XDesktop&) = delete;
    XDesktop& operator= (const XDesktop&) = delete;

    bool isOpen() const { return display != nullptr; }

    /** A viewable window of the given process with exactly this title, anywhere in the
        tree (a window manager would have reparented it), or None. */
    ::Window findWindow (const juce::String& title, int pid)
    {
        return findWindowWhere ([&] (const juce::String& t) { return t == title; }, pid);
    }

    /** The first viewable window of the process whose title passes the test, or None. */
    ::Window findWindowWhere (const std::function<bool (const juce::String&)>& titleFits, int pid)
    {
        if (display == nullptr)
            return None;
        return search (DefaultRootWindow (display), titleFits, pid);
    }

    /** Where the window's own area (inside any frame a window manager put around it) lies
        on the screen; empty when it cannot be read. */
    juce::Rectangle<int> screenBounds (::Window window)
    {
        ::XWindowAttributes attributes {};
        int x = 0, y = 0;
        ::Window child = None;
        if (display == nullptr || ::XGetWindowAttributes (display, window, &attributes) == 0
            || ::XTranslateCoordinates (display, window, DefaultRootWindow (display), 0, 0, &x, &y, &child) == 0)
            return {};
        return { x, y, attributes.width, attributes.height };
    }

    /** The titles of the process's viewable windows, one a line, for a failure message. */
    juce::String titlesOf (int pid)
    {
        juce::StringArray titles;
        if (display == nullptr)
            return "(no X display)";
        collectTitles (DefaultRootWindow (display), pid, titles);
        return titles.joinIntoString ("\n");
    }

    /** Waits until the process shows a window with this title; None when it never does. */
    ::Window waitForWindow (const juce::String& title, int pid, int timeoutMs = 15000)
    {
        ::Window found = None;
        ko::test::waitFor ([&] { return display == nullptr || (found = findWindow (title, pid)) != None; }, timeoutMs);
        return found;
    }

    /** Whether the window takes the close message; a window manager kills the client of a
        window that does not. */
    bool offersCloseMessage (::Window window)
    {
        ::Atom* protocols = nullptr;
        int count = 0;
        bool offered = false;
        if (display != nullptr && ::XGetWMProtocols (display, window, &protocols, &count) != 0)
            offered = std::find (protocols, protocols + count, wmDeleteWindow) != protocols + count;
        if (protocols != nullptr)
            ::XFree (protocols);
        return offered;
    }

    /** What a window manager sends when the user clicks a window's close button. */
    void askToClose (::Window window)
    {
        if (display == nullptr)
            return;
        ::XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = wmProtocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) wmDeleteWindow;
        event.xclient.data.l[1] = CurrentTime;
        ::XSendEvent (display, window, False, NoEventMask, &event);
        ::XFlush (display);
    }

    /** Whether the window (or one inside it) has the keyboard focus. */
    bool hasFocus (::Window window) { return focusIsIn (display, window); }

    /** One press and release of a key, without modifiers, delivered to the window. */
    void pressKey (::Window window, ::KeySym key)
    {
        if (display == nullptr)
            return;
        ::XKeyEvent event {};
        event.display = display;
        event.window = window;
        event.root = DefaultRootWindow (display);
        event.subwindow = None;
        event.time = CurrentTime;
        event.x = event.y = event.x_root = event.y_root = 1;
        event.same_screen = True;
        event.keycode = ::XKeysymToKeycode (display, key);

        for (const int type : { KeyPress, KeyRelease })
        {
            event.type = type;
            ::XSendEvent (display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask,
                          reinterpret_cast<::XEvent*> (&event));
        }
        ::XFlush (display);
    }

    /** Presses the key in the process's window with this title until the window has gone:
        a window can be shown a moment before it takes keys. True once it has gone after
        at least one press. */
    bool answer (const juce::String& title, int pid, ::KeySym key)
    {
        bool pressed = false;
        for (int attempt = 0; attempt < 40 && display != nullptr; ++attempt)
        {
            const auto window = findWindow (title, pid);
            if (window == None)
            {
                if (pressed)
                    return true;
            }
            else
            {
                pressKey (window, key);
                pressed = true;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
        }
        return false;
    }

    /** Waits until the process shows the window (up to showMs: a host busy starting can
        take long) and answers it as answer() does. */
    bool answerOnceShown (const juce::String& title, int pid, ::KeySym key, int showMs = 30000)
    {
        return waitForWindow (title, pid, showMs) != None && answer (title, pid, key);
    }

private:
    ::Window search (::Window window, const std::function<bool (const juce::String&)>& titleFits, int pid)
    {
        if (isViewable (window) && pidOf (window) == pid && titleFits (titleOf (window)))
            return window;

        ::Window root = None, parent = None;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (::XQueryTree (display, window, &root, &parent, &children, &count) == 0)
            return None;

        ::Window found = None;
        for (unsigned int i = 0; i < count && found == None; ++i)
            found = search (children[i], titleFits, pid);

        if (children != nullptr)
            ::XFree (children);
        return found;
    }

    void collectTitles (::Window window, int pid, juce::StringArray& titles)
    {
        if (isViewable (window) && pidOf (window) == pid)
            titles.add ("'" + titleOf (window) + "'");

        ::Window root = None, parent = None;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (::XQueryTree (display, window, &root, &parent, &children, &count) == 0)
            return;
        for (unsigned int i = 0; i < count; ++i)
            collectTitles (children[i], pid, titles);
        if (children != nullptr)
            ::XFree (children);
    }

    bool isViewable (::Window window)
    {
        ::XWindowAttributes attributes {};
        return ::XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable;
    }

    // _NET_WM_NAME when set (always UTF-8), else WM_NAME in whatever encoding it has.
    juce::String titleOf (::Window window)
    {
        const auto utf8 = ::XInternAtom (display, "UTF8_STRING", False);
        if (auto name = property (window, ::XInternAtom (display, "_NET_WM_NAME", False), utf8, 8))
            return *name;

        ::XTextProperty text {};
        if (::XGetWMName (display, window, &text) == 0 || text.value == nullptr)
            return {};

        juce::String title;
        char** list = nullptr;
        int count = 0;
        if (::Xutf8TextPropertyToTextList (display, &text, &list, &count) >= Success && count > 0 && list != nullptr)
            title = juce::String (juce::CharPointer_UTF8 (list[0]));
        if (list != nullptr)
            ::XFreeStringList (list);
        ::XFree (text.value);
        return title;
    }

    int pidOf (::Window window)
    {
        const auto atom = ::XInternAtom (display, "_NET_WM_PID", False);
        ::Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        int pid = -1;
        if (::XGetWindowProperty (display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                  &data)
                == Success
            && data != nullptr && format == 32 && count == 1)
            pid = (int) *reinterpret_cast<unsigned long*> (data);
        if (data != nullptr)
            ::XFree (data);
        return pid;
    }

    std::optional<juce::String> property (::Window window, ::Atom name, ::Atom wantedType, int wantedFormat)
    {
        ::Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<juce::String> text;
        if (::XGetWindowProperty (display, window, name, 0, 1024, False, wantedType, &type, &format, &count, &after,
                                  &data)
                == Success
            && data != nullptr && type == wantedType && format == wantedFormat)
            text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) count);
        if (data != nullptr)
            ::XFree (data);
        return text;
    }

    ::Display* display = nullptr;
    ::Atom wmProtocols = None, wmDeleteWindow = None;
};
} // namespace ko::test
