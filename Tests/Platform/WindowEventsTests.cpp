// A close request that Xlib read while the host waited for the reply to a request of its
// own must still reach the window: the waker hands it to JUCE's loop.

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Platform/WindowEvents.h"
#include "Platform/WindowOrder.h"
#include "Support/MessagePump.h"
#include "Support/TestDisplay.h"
#include "Support/X11Errors.h"

#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace
{
struct CloseCountingWindow final : juce::DocumentWindow
{
    CloseCountingWindow() : juce::DocumentWindow ("Close me", juce::Colours::black, juce::DocumentWindow::allButtons)
    {
        setUsingNativeTitleBar (true);
        centreWithSize (200, 100);
        setVisible (true);
    }

    void closeButtonPressed() override { ++closes; }

    int closes = 0;
};

// What a window manager sends when the close button is clicked, from a client of its own.
void askToClose (::Display* display, ::Window window)
{
    ::XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = ::XInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) ::XInternAtom (display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    ::XSendEvent (display, window, False, NoEventMask, &event);
    ::XSync (display, False);
}
} // namespace

TEST (WindowEvents, ACloseReadWhileWaitingForAReplyIsHandled)
{
    // The window manager's atoms exist before JUCE looks them up (it only looks, as if a
    // window manager had made them), and for as long as this connection stays open.
    juce::String why;
    auto* manager = ko::test::openXConnection (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}), why);
    ASSERT_NE (manager, nullptr) << why;
    ::XInternAtom (manager, "WM_PROTOCOLS", False);
    ::XInternAtom (manager, "WM_DELETE_WINDOW", False);
    ::XSync (manager, False);
    ko::test::tolerateXErrors();

    CloseCountingWindow window;
    ko::test::pumpMessagesFor (300);
    const auto handle = window.getPeer()->getNativeHandle();

    // The close arrives while the message thread is busy; then a request with a reply
    // (here the stacking query) reads it off the connection into Xlib's queue.
    askToClose (manager, (::Window) reinterpret_cast<juce::pointer_sized_uint> (handle));
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    ko::platform::isDirectlyAbove (handle, handle);

    EXPECT_TRUE (ko::platform::wakeForQueuedWindowEvents()) << "the close was not waiting in Xlib's queue";
    EXPECT_TRUE (ko::test::pumpUntil ([&] { return window.closes == 1; }, 5000));
    EXPECT_FALSE (ko::platform::wakeForQueuedWindowEvents());
    ::XCloseDisplay (manager);
}
