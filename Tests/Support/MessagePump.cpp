#include "Support/MessagePump.h"

#include <juce_events/juce_events.h>

namespace juce
{
// JUCE's Linux message loop step (defined in juce_linux_Messaging.cpp). JUCE's
// own plugin-client message thread calls it the same way; runDispatchLoopUntil
// exists only when modal loops are permitted.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace ko::test
{
namespace
{
void dispatchPending()
{
    // Dispatch everything that is ready; sleep briefly once the queue is empty.
    for (int i = 0; i < 1000; ++i)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            break;
}
} // namespace

void pumpMessagesFor (int milliseconds)
{
    pumpUntil ([] { return false; }, milliseconds);
}

bool pumpUntil (std::function<bool()> done, int timeoutMs)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    // What is pending is dispatched at least once, however short the time: a thread that a
    // busy machine held up past the deadline before its first look would otherwise return
    // without having delivered the message it was given the time for.
    for (;;)
    {
        if (done())
            return true;

        dispatchPending();

        if (done())
            return true;

        if (juce::Time::getMillisecondCounterHiRes() >= end)
            return false;

        juce::Thread::sleep (1);
    }
}
} // namespace ko::test
