#pragma once

#include <juce_core/juce_core.h>

namespace ko::platform
{
/** Asks whether the JACK server answers a client, from a child process of its own.

    The question cannot be asked in this process once one of its libjack calls has not
    returned: that call may hold a lock of the library's own, and a new client would wait
    on it as well. A fresh process has none of this process's library state, so its
    answer is the server's. */
struct JackServerProbe
{
    /** The command-line switch that makes the host's executable a probe child. */
    static constexpr const char* childSwitch = "--ko-jack-probe";

    enum class Answer
    {
        answers,    ///< the child opened a client
        noAnswer,   ///< the child found no server, or was still waiting when the time was up
        notAsked    ///< the child could not be started
    };

    /** Starts the executable as a probe child (descriptors above 2 closed, the JACK
        server named by the environment) and waits at most timeoutMs for its answer; a
        child still waiting then is killed and reaped. */
    static Answer ask (const juce::File& executable, int timeoutMs);

    /** The child's side: the exit status is 0 when the server took a client, 1 when not. */
    static int runChild();
};
} // namespace ko::platform
