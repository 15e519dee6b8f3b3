// JUCE's own X11 connection and its loaded X11 entry points are reached through its
// internal headers, which juce_gui_basics.h only exposes with this switch on.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "Platform/WindowEvents.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>

namespace ko::platform
{
namespace
{
class QueuedEventWaker final : private juce::Timer
{
public:
    QueuedEventWaker() { startTimer (50); }

private:
    void timerCallback() override { wakeForQueuedWindowEvents(); }
};
} // namespace

bool wakeForQueuedWindowEvents()
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = system != nullptr ? system->getDisplay() : nullptr;

    if (display == nullptr)
        return false;

    int connection = -1;
    {
        const juce::XWindowSystemUtilities::ScopedXLock xLock;
        auto* x = juce::X11Symbols::getInstance();

        // Counts what is already queued, without touching the connection.
        if (x->xEventsQueued (display, QueuedAlready) <= 0)
            return false;

        connection = x->xConnectionNumber (display);
    }

    // JUCE's own handler for the connection, as if bytes had arrived: it takes every
    // queued event. (A message sent to ourselves to make bytes arrive can itself be read
    // into the queue by the next request with a reply.)
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (connection);
    return true;
}

void startWakingForQueuedWindowEvents()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (juce::XWindowSystem::getInstanceWithoutCreating() == nullptr)
        return;

    static QueuedEventWaker waker;
}
} // namespace ko::platform
