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

std::vector<int> PrivateDisplay::processes() const
{
    std::vector<int> pids;
    for (const auto* process : { server.get(), windowManager.get() })
        if (process != nullptr && process->isRunning())
            pids.push_back (process->pid());
    return pids;
}

bool PrivateDisplay::start (int width, int height, WindowManager manager)
{
    // On a busy machine a server or the window manager may fail to come up once: start both
    // afresh.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        if (startServer (width, height) && (manager == WindowManager::none || startWindowManager()))
        {
            ::setenv ("DISPLAY", displayName.toRawUTF8(), 1);
            return true;
        }
        // Each attempt's reason is kept in the log: failure() holds only the last one.
        juce::Logger::writeToLog ("PrivateDisplay: attempt " + juce::String (attempt + 1) + " of 3 failed: "
                                  + failureText);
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
    // Numbers far above the ones xvfb-run picks, and never :0, which is where a program
    // without DISPLAY goes (JUCE falls back on it): a test that runs the host without a
    // display must not find this one.
    //
    // The server says itself when it takes clients on the number (-displayfd writes it
    // to a file then): a probe of the number could reach another program's server that
    // took the same number at the same moment, this one having ended, and the window
    // manager started for it would lose its display with that program. A server that
    // cannot have the number ends without writing it, and the next number is tried.
    //
    // It keeps running as it is when its last client leaves (-noreset). A server that resets
    // then closes every connection it holds, those still being set up included: the window
    // manager, connecting just as a probe of this helper hangs up, would find no display.
    //
    // It ends when this process does, however that ends (a test program killed at its time
    // limit included), and on a signal it can answer, so that it takes its lock file and
    // socket with it.
    const int first = 400 + (int) (::getpid() % 400);
    for (int number = first; number < first + 40; ++number)
    {
        if (juce::File ("/tmp/.X" + juce::String (number) + "-lock").exists())
            continue;

        numberFile.getFile().deleteFile();
        const auto name = ":" + juce::String (number);
        const auto numberPath = numberFile.getFile().getFullPathName().toStdString();
        auto process = std::make_unique<Subprocess>();
        if (! process->start ({ "sh", "-c", "exec setpriv --pdeathsig TERM Xvfb -displayfd 3 \"$@\" 3>\"$0\"",
                                numberPath, name.toStdString(), "-screen", "0",
                                std::to_string (width) + "x" + std::to_string (height) + "x24", "-nolisten", "tcp",
                                "-noreset" }))
        {
            failureText = "Xvfb cannot be started";
            return false;
        }

        juce::String written;
        waitFor (
            [&]
            {
                const auto text = numberFile.getFile().loadFileAsString();
                if (text.endsWithChar ('\n'))
                    written = text.trim();
                return written.isNotEmpty() || ! process->isRunning();
            },
            20000);

        if (written == juce::String (number) && process->isRunning())
        {
            server = std::move (process);
            displayName = name;
            return true;
        }

        const auto status = process->exitStatus();
        failureText = status == 127 ? juce::String ("Xvfb cannot be started (is it installed?)")
                                    : "Xvfb on " + name + " did not come up: " + process->output();
        process->terminate (1000);
        if (status == 127)
            return false;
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

    const auto bothRun = [&] { return windowManager->isRunning() && server->isRunning(); };
    if (! waitFor ([&] { return ! bothRun() || askDisplay (displayName, isManaged); }, 20000) || ! bothRun())
    {
        failureText = server->isRunning() ? "openbox did not take the display: " + windowManager->output()
                                          : "Xvfb on " + displayName + " ended while openbox started: "
                                                + server->output();
        return false;
    }
    return true;
}
} // namespace ko::test
