#include "Support/TestDisplay.h"

#include <X11/Xlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ko::test
{
namespace
{
struct Current
{
    juce::String name;
    std::vector<int> processes;
};

Current& current()
{
    static Current display;
    return display;
}

// The socket a local display ":N" or ":N.S" listens on; empty for any other name.
juce::String localSocketOf (const juce::String& name)
{
    if (! name.startsWithChar (':'))
        return {};
    const auto number = name.substring (1).upToFirstOccurrenceOf (".", false, false);
    if (number.isEmpty() || ! number.containsOnly ("0123456789"))
        return {};
    return "/tmp/.X11-unix/X" + number;
}

// Connects to the socket and hangs up at once; the connect's error, 0 when it was taken.
int connectError (const juce::String& path)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    ::sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, path.toRawUTF8(), sizeof (address.sun_path) - 1);
    const int result = ::connect (fd, reinterpret_cast<const ::sockaddr*> (&address), sizeof (address));
    const int error = result == 0 ? 0 : errno;
    ::close (fd);
    return error;
}
} // namespace

juce::String testDisplayName()
{
    return current().name;
}

std::vector<int> testDisplayProcesses()
{
    return current().processes;
}

void useTestDisplay (const juce::String& name, std::vector<int> processes)
{
    current() = { name, std::move (processes) };
    ::setenv ("DISPLAY", name.toRawUTF8(), 1);
}

void useNoTestDisplay()
{
    current() = {};
    ::unsetenv ("DISPLAY");
}

juce::String unusedDisplayName()
{
    // Far above the numbers the display helpers and xvfb-run take.
    for (int number = 7700;; ++number)
        if (const auto name = ":" + juce::String (number);
            ! juce::File (localSocketOf (name)).exists() && ! juce::File ("/tmp/.X" + juce::String (number) + "-lock").exists())
            return name;
}

juce::String whyDisplayIsUnreachable (const juce::String& name)
{
    juce::String why;
    if (auto* display = openXConnection (name, why))
        ::XCloseDisplay (display);
    return why;
}

::Display* openXConnection (const juce::String& name, juce::String& why)
{
    why = {};
    if (name.isEmpty())
    {
        why = "no X display: this test program was given none (DISPLAY is not set)";
        return nullptr;
    }

    // Xlib's own word for a failed open is a null pointer: the reason is looked for here.
    if (auto* display = ::XOpenDisplay (name.toRawUTF8()))
        return display;

    const auto socket = localSocketOf (name);
    if (socket.isEmpty())
        why = "the X display " + name + " cannot be reached";
    else if (! juce::File (socket).exists())
        why = "the X display " + name + " cannot be reached: no server listens on it (" + socket + " does not exist)";
    else if (const int error = connectError (socket); error != 0)
        why = "the X display " + name + " cannot be reached: its socket " + socket + " refuses connections ("
            + juce::String (std::strerror (error)) + "; its server has ended or is resetting)";
    else
        why = "the X display " + name
            + " cannot be reached: its server took the connection and then refused the "
              "client (it may be resetting, or want an authorisation)";
    return nullptr;
}
} // namespace ko::test
