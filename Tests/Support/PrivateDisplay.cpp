#include "Support/PrivateDisplay.h"

#include "Support/Subprocess.h"
#include "Support/WaitFor.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <unistd.h>

namespace ko::test
{
namespace
{
// Asks the display without keeping a connection (nor installing anything in Xlib).
template <typename Question>
bool askDisplay (const juce::String& name, Question question)
{
    auto* display = ::XOpenDisplay (name.toRawUTF8());
    if (display == nullptr)
        return false;
    const bool answer = question (display);
    ::XCloseDisplay (display);
    return answer;
}

// A window manager that follows the desktop conventions names its check window on the root.
bool isManaged (::Display* display)
{
    const auto check = ::XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None)
        return false;

    Atom type = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    const bool found = ::XGetWindowProperty (display, DefaultRootWindow (display), check, 0, 1, False, XA_WINDOW,
                                             &type, &format, &items, &remaining, &data)
                           == Success
                       && type == XA_WINDOW && items == 1;
    if (data != nullptr)
        ::XFree (data);
    return found;
}
} // namespace

PrivateDisplay::PrivateDisplay() = default;

PrivateDisplay::~PrivateDisplay()
{
    // The server ends cleanly, so it takes its lock file and socket with it.
    if (windowManager != nullptr)
        windowManager->terminate (2000);
    if (server != nullptr)
        server->terminate (5000);
    wmHome.getFile().deleteRecursively();
}

bool PrivateDisplay::start (int width, int height)
{
    // On a busy machine a server or the window manager may fail to come up once (another
    // program taking the same display number at the same moment): start both afresh.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        if (startServer (width, height) && startWindowManager())
        {
            ::setenv ("DISPLAY", displayName.toRawUTF8(), 1);
            return true;
        }
        if (windowManager != nullptr)
            windowManager->terminate (2000);
        if (server != nullptr)
            server->terminate (5000);
        windowManager.reset();
        server.reset();
    }
    return false;
}

bool PrivateDisplay::startServer (int width, int height)
{
    // Numbers far above the ones xvfb-run picks; another test program may be starting a
    // display of its own at the same moment, so a number whose server does not come up is
    // left for the next.
    const int first = 400 + (int) (::getpid() % 400);
    for (int number = first; number < first + 40; ++number)
    {
        if (juce::File ("/tmp/.X" + juce::String (number) + "-lock").exists())
            continue;

        const auto name = ":" + juce::String (number);
        auto process = std::make_unique<Subprocess>();
        if (! process->start ({ "Xvfb", name.toStdString(), "-screen", "0",
                                std::to_string (width) + "x" + std::to_string (height) + "x24", "-nolisten", "tcp" }))
        {
            failureText = "Xvfb cannot be started (is it installed?)";
            return false;
        }

        const bool up = waitFor (
            [&] { return ! process->isRunning() || askDisplay (name, [] (::Display*) { return true; }); }, 20000);
        if (up && process->isRunning())
        {
            server = std::move (process);
            displayName = name;
            return true;
        }
        failureText = "Xvfb on " + name + " did not come up: " + process->output();
        process->terminate (1000);
    }

    failureText = "no free display number for Xvfb; last: " + failureText;
    return false;
}

bool PrivateDisplay::startWindowManager()
{
    wmHome.getFile().createDirectory();
    // Its settings and caches go to a folder of its own, never to the user's home.
    const auto home = wmHome.getFile().getFullPathName().toStdString();
    windowManager = std::make_unique<Subprocess>();
    if (! windowManager->start ({ "openbox", "--sm-disable" },
                                { "DISPLAY=" + displayName.toStdString(), "HOME=" + home,
                                  "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
                                  "XDG_DATA_HOME=" + home + "/.local/share" }))
    {
        failureText = "openbox cannot be started (is it installed? scripts/setup.sh installs it)";
        return false;
    }

    if (! waitFor ([&] { return ! windowManager->isRunning() || askDisplay (displayName, isManaged); }, 20000)
        || ! windowManager->isRunning())
    {
        failureText = "openbox did not take the display: " + windowManager->output();
        return false;
    }
    return true;
}
} // namespace ko::test
