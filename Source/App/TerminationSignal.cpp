#include "App/TerminationSignal.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace ko::TerminationSignal
{
namespace
{
    // Written by the handler, read by the message thread. Never closed: a signal may
    // arrive at any moment until the process ends.
    int wakePipe[2] { -1, -1 };
    bool watching = false;

    void onTerminationSignal (int)
    {
        const int savedErrno = errno;
        const char byte = 1;
        // Nothing else is async-signal-safe enough to do here. A full pipe already holds
        // a pending request.
        [[maybe_unused]] const auto written = ::write (wakePipe[1], &byte, 1);
        errno = savedErrno;
    }

    void onWake (int fd)
    {
        char bytes[64];
        while (::read (fd, bytes, sizeof (bytes)) > 0)
        {
        }

        juce::Logger::writeToLog ("SIGTERM received: quitting through the normal shutdown");
        juce::JUCEApplicationBase::quit();
    }
} // namespace

void install()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (wakePipe[0] >= 0)
        return;

    if (::pipe2 (wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        wakePipe[0] = wakePipe[1] = -1;
        juce::Logger::writeToLog ("[WARN] SIGTERM will end the host without a shutdown: no pipe for it");
        return;
    }

    juce::LinuxEventLoop::registerFdCallback (wakePipe[0], onWake);
    watching = true;

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction (SIGTERM, &action, nullptr);
}

void stopWatching()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! watching)
        return;

    juce::LinuxEventLoop::unregisterFdCallback (wakePipe[0]);
    watching = false;
}
} // namespace ko::TerminationSignal

