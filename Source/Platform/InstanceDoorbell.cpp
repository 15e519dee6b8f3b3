#include "Platform/InstanceDoorbell.h"

#include <juce_events/juce_events.h>

#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ko::platform
{
namespace
{
    // In the abstract namespace: no file to leave behind, and one name for the machine,
    // as the lock that makes a start the second one is one for the machine.
    constexpr char bellName[] = "KOStagebay.instance";

    // A command line; anything longer is not one of ours.
    constexpr int maxRingBytes = 16 * 1024;

    socklen_t bellAddress (sockaddr_un& address)
    {
        std::memset (&address, 0, sizeof (address));
        address.sun_family = AF_UNIX;
        std::memcpy (address.sun_path + 1, bellName, sizeof (bellName) - 1);
        return (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + sizeof (bellName) - 1);
    }
} // namespace

InstanceDoorbell::~InstanceDoorbell()
{
    if (listeningSocket < 0)
        return;

    juce::LinuxEventLoop::unregisterFdCallback (listeningSocket);
    ::close (listeningSocket);
}

bool InstanceDoorbell::listen (std::function<void (const juce::String&)> onRing)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (listeningSocket >= 0)
        return true;

    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    sockaddr_un address;
    const auto length = bellAddress (address);
    if (::bind (fd, reinterpret_cast<sockaddr*> (&address), length) != 0 || ::listen (fd, 4) != 0)
    {
        ::close (fd);
        return false;
    }

    listeningSocket = fd;
    ringHandler = std::move (onRing);
    juce::LinuxEventLoop::registerFdCallback (listeningSocket, [this] (int) { answer(); });
    return true;
}

void InstanceDoorbell::answer()
{
    for (;;)
    {
        const int caller = ::accept4 (listeningSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (caller < 0)
            return;

        // Only the same user's starts: anyone on the machine can reach the name.
        ucred peer {};
        socklen_t peerSize = sizeof (peer);
        const bool sameUser = ::getsockopt (caller, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0
                           && peer.uid == ::getuid();

        juce::MemoryBlock text;
        if (sameUser)
        {
            // The caller writes and closes at once; a caller that never writes is given up
            // quickly, so the message thread is not held.
            char buffer[4096];
            pollfd waitFor { caller, POLLIN, 0 };
            while (text.getSize() < (size_t) maxRingBytes && ::poll (&waitFor, 1, 200) > 0)
            {
                const auto got = ::read (caller, buffer, sizeof (buffer));
                if (got <= 0)
                    break;
                text.append (buffer, (size_t) got);
            }
        }

        ::close (caller);

        if (sameUser && ringHandler != nullptr)
            ringHandler (juce::String::fromUTF8 (static_cast<const char*> (text.getData()), (int) text.getSize()));
    }
}

bool InstanceDoorbell::ring (const juce::String& text)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    sockaddr_un address;
    const auto length = bellAddress (address);
    bool heard = ::connect (fd, reinterpret_cast<sockaddr*> (&address), length) == 0;

    const auto* bytes = text.toRawUTF8();
    auto remaining = text.getNumBytesAsUTF8();
    while (heard && remaining > 0)
    {
        const auto sent = ::send (fd, bytes, remaining, MSG_NOSIGNAL);
        if (sent <= 0)
            heard = false;
        else
        {
            bytes += sent;
            remaining -= (size_t) sent;
        }
    }

    ::close (fd);
    return heard;
}
} // namespace ko::platform
