#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace ko::platform
{
/** How a second start of the host reaches the one already running, in place of the
    system-wide message JUCE sends there on other platforms (on Linux it sends nothing).

    The running host listens on a local socket of the machine; a second start rings it
    with its command line and goes. Only a process of the same user is heard. */
class InstanceDoorbell
{
public:
    InstanceDoorbell() = default;
    ~InstanceDoorbell();

    /** Starts listening; onRing is called on the message thread with the text of each
        ring. False (and nothing listens) when the socket could not be made, for instance
        because another process listens already. Message thread. */
    bool listen (std::function<void (const juce::String&)> onRing);

    /** Rings the listening host with text; true when it was heard. */
    static bool ring (const juce::String& text);

private:
    void answer();

    int listeningSocket = -1;
    std::function<void (const juce::String&)> ringHandler;

    InstanceDoorbell (const InstanceDoorbell&) = delete;
    InstanceDoorbell& operator= (const InstanceDoorbell&) = delete;
};
} // namespace ko::platform
