#pragma once

#include <functional>

namespace ko::test
{
// Run JUCE's message loop on the calling thread, which must be the message
// thread (the test's main thread). With modal loops off, JUCE has no public
// "run for a while" call; these dispatch the pending messages, timers and
// window events in between short sleeps.

void pumpMessagesFor (int milliseconds);

// Pumps until done() returns true or timeoutMs has passed; returns done()'s
// last answer. done() is checked before every round, so a condition already
// true returns at once.
bool pumpUntil (std::function<bool()> done, int timeoutMs);
} // namespace ko::test
