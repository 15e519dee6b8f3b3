// Quitting a running host the way a person does: the window's close button, then an answer
// to the question about saving, given at the keyboard. Everything goes through the X server
// the host draws on, so the whole path is real: window manager message, application quit
// request, the asynchronous alert and its key shortcuts, and the shutdown.

#include <gtest/gtest.h>

#include "Platform/ProcessTable.h"
#include "Support/HostProcessTest.h"
#include "Support/Subprocess.h"
#include "Support/WaitFor.h"
#include "Support/X11Errors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;

const juce::String mainWindowTitle = "Corradine Stagebay";
const juce::String welcomeTitle = "Welcome to Corradine Stagebay";
const juce::String quitQuestionTitle = "Save changes before quitting?";

// The X display the host is on, reached with plain Xlib as a window manager and a keyboard
// would reach it.
class XDesktop
{
public:
    XDesktop()
    {
        // A window can vanish between listing and reading it; that must not end the test.
        ko::test::tolerateXErrors();
        display = ::XOpenDisplay (nullptr);

        // A desktop's window manager has created the atoms of its protocol long before an
        // application starts, and JUCE only looks them up: on a bare Xvfb they would not
        // exist, and a window would neither offer nor understand the close message. The
        // atoms live as long as this connection, so open it before the host starts.
        if (display != nullptr)
        {
            wmProtocols = ::XInternAtom (display, "WM_PROTOCOLS", False);
            wmDeleteWindow = ::XInternAtom (display, "WM_DELETE_WINDOW", False);
        }
    }

    ~XDesktop()
    {
        if (display != nullptr)
            ::XCloseDisplay (display);
    }

    XDesktop (const XDesktop&) = delete;
    XDesktop& operator= (const XDesktop&) = delete;

    bool isOpen() const { return display != nullptr; }

    /** A viewable window of the given process with exactly this title, anywhere in the
        tree (a window manager would have reparented it), or None. */
    ::Window findWindow (const juce::String& title, int pid)
    {
        return search (DefaultRootWindow (display), title, pid);
    }

    /** The titles of the process's viewable windows, one a line, for a failure message. */
    juce::String titlesOf (int pid)
    {
        juce::StringArray titles;
        collectTitles (DefaultRootWindow (display), pid, titles);
        return titles.joinIntoString ("\n");
    }

    /** Waits until the process shows a window with this title; None when it never does. */
    ::Window waitForWindow (const juce::String& title, int pid, int timeoutMs = 15000)
    {
        ::Window found = None;
        ko::test::waitFor ([&] { return (found = findWindow (title, pid)) != None; }, timeoutMs);
        return found;
    }

    /** Whether the window takes the close message; a window manager kills the client of a
        window that does not. */
    bool offersCloseMessage (::Window window)
    {
        ::Atom* protocols = nullptr;
        int count = 0;
        bool offered = false;
        if (::XGetWMProtocols (display, window, &protocols, &count) != 0)
            offered = std::find (protocols, protocols + count, wmDeleteWindow) != protocols + count;
        if (protocols != nullptr)
            ::XFree (protocols);
        return offered;
    }

    /** What a window manager sends when the user clicks a window's close button. */
    void askToClose (::Window window)
    {
        ::XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = wmProtocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) wmDeleteWindow;
        event.xclient.data.l[1] = CurrentTime;
        ::XSendEvent (display, window, False, NoEventMask, &event);
        ::XFlush (display);
    }

    /** One press and release of a key, without modifiers, delivered to the window. */
    void pressKey (::Window window, ::KeySym key)
    {
        ::XKeyEvent event {};
        event.display = display;
        event.window = window;
        event.root = DefaultRootWindow (display);
        event.subwindow = None;
        event.time = CurrentTime;
        event.x = event.y = event.x_root = event.y_root = 1;
        event.same_screen = True;
        event.keycode = ::XKeysymToKeycode (display, key);

        for (const int type : { KeyPress, KeyRelease })
        {
            event.type = type;
            ::XSendEvent (display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask,
                          reinterpret_cast<::XEvent*> (&event));
        }
        ::XFlush (display);
    }

    /** Presses the key in the process's window with this title until the window has gone:
        a window can be shown a moment before it takes keys. True once it has gone after
        at least one press. */
    bool answer (const juce::String& title, int pid, ::KeySym key)
    {
        bool pressed = false;
        for (int attempt = 0; attempt < 40; ++attempt)
        {
            const auto window = findWindow (title, pid);
            if (window == None)
            {
                if (pressed)
                    return true;
            }
            else
            {
                pressKey (window, key);
                pressed = true;
            }
            std::this_thread::sleep_for (250ms);
        }
        return false;
    }

private:
    ::Window search (::Window window, const juce::String& title, int pid)
    {
        if (isViewable (window) && titleOf (window) == title && pidOf (window) == pid)
            return window;

        ::Window root = None, parent = None;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (::XQueryTree (display, window, &root, &parent, &children, &count) == 0)
            return None;

        ::Window found = None;
        for (unsigned int i = 0; i < count && found == None; ++i)
            found = search (children[i], title, pid);

        if (children != nullptr)
            ::XFree (children);
        return found;
    }

    void collectTitles (::Window window, int pid, juce::StringArray& titles)
    {
        if (isViewable (window) && pidOf (window) == pid)
            titles.add ("'" + titleOf (window) + "'");

        ::Window root = None, parent = None;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (::XQueryTree (display, window, &root, &parent, &children, &count) == 0)
            return;
        for (unsigned int i = 0; i < count; ++i)
            collectTitles (children[i], pid, titles);
        if (children != nullptr)
            ::XFree (children);
    }

    bool isViewable (::Window window)
    {
        ::XWindowAttributes attributes {};
        return ::XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable;
    }

    // _NET_WM_NAME when set (always UTF-8), else WM_NAME in whatever encoding it has.
    juce::String titleOf (::Window window)
    {
        const auto utf8 = ::XInternAtom (display, "UTF8_STRING", False);
        if (auto name = property (window, ::XInternAtom (display, "_NET_WM_NAME", False), utf8, 8))
            return *name;

        ::XTextProperty text {};
        if (::XGetWMName (display, window, &text) == 0 || text.value == nullptr)
            return {};

        juce::String title;
        char** list = nullptr;
        int count = 0;
        if (::Xutf8TextPropertyToTextList (display, &text, &list, &count) >= Success && count > 0 && list != nullptr)
            title = juce::String (juce::CharPointer_UTF8 (list[0]));
        if (list != nullptr)
            ::XFreeStringList (list);
        ::XFree (text.value);
        return title;
    }

    int pidOf (::Window window)
    {
        const auto atom = ::XInternAtom (display, "_NET_WM_PID", False);
        ::Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        int pid = -1;
        if (::XGetWindowProperty (display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                  &data)
                == Success
            && data != nullptr && format == 32 && count == 1)
            pid = (int) *reinterpret_cast<unsigned long*> (data);
        if (data != nullptr)
            ::XFree (data);
        return pid;
    }

    std::optional<juce::String> property (::Window window, ::Atom name, ::Atom wantedType, int wantedFormat)
    {
        ::Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<juce::String> text;
        if (::XGetWindowProperty (display, window, name, 0, 1024, False, wantedType, &type, &format, &count, &after,
                                  &data)
                == Success
            && data != nullptr && type == wantedType && format == wantedFormat)
            text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) count);
        if (data != nullptr)
            ::XFree (data);
        return text;
    }

    ::Display* display = nullptr;
    ::Atom wmProtocols = None, wmDeleteWindow = None;
};

// The host's children outlive it as orphans; this process takes them in (as the sub-reaper)
// so that after the host has ended each one it left behind, running or a zombie, shows up
// here as a child of ours.
class QuitPrompt : public ko::test::HostProcessTest
{
protected:
    void SetUp() override { ASSERT_EQ (::prctl (PR_SET_CHILD_SUBREAPER, 1), 0); }

    void TearDown() override
    {
        // Nothing the host left may outlive the test.
        for (const auto& child : children())
        {
            ::kill (child.pid, SIGKILL);
            ::waitpid (child.pid, nullptr, 0);
        }
        ::prctl (PR_SET_CHILD_SUBREAPER, 0);
    }

    // Every process whose parent is this one.
    static std::vector<ko::platform::ProcessInfo> children()
    {
        std::vector<ko::platform::ProcessInfo> found;
        for (const int pid : ko::platform::listAllPids())
            if (auto info = ko::platform::describe (pid); info && info->parentPid == (int) ::getpid())
                found.push_back (std::move (*info));
        return found;
    }

    // One line per child: pid, state and executable, for a failure message.
    static juce::String describe (const std::vector<ko::platform::ProcessInfo>& processes)
    {
        juce::StringArray lines;
        for (const auto& p : processes)
            lines.add (juce::String (p.pid) + " " + juce::String::charToString ((juce::juce_wchar) p.state) + " "
                       + p.executablePath);
        return lines.joinIntoString ("\n");
    }

    // The log reached the normal shutdown and recorded no crash after it: a thread still
    // running while exit tears down what it uses crashes there, after the shutdown line,
    // and the process can still end with status 0. (A slow settings save may log a line
    // of its own after the shutdown line.)
    bool shutDownCleanly() const
    {
        const auto text = logText();
        const auto at = text.indexOf ("KOStagebay shutting down");
        if (at < 0)
            return false;
        const auto after = text.substring (at);
        return ! after.contains ("FATAL CRASH") && ! after.contains ("std::terminate");
    }

    // A running host whose main window is on the screen and has been asked to close.
    void startAndClose (XDesktop& screen, ko::test::Subprocess& host)
    {
        ASSERT_TRUE (screen.isOpen()) << "no X display";
        ASSERT_TRUE (startHost (host));
        ASSERT_TRUE (waitUntilRunning()) << logText() << host.output();

        const auto mainWindow = screen.waitForWindow (mainWindowTitle, host.pid());
        ASSERT_NE (mainWindow, (::Window) None) << "no main window titled " << mainWindowTitle;
        ASSERT_TRUE (screen.offersCloseMessage (mainWindow));
        // Every normal start ends at the welcome panel: once it is up the start has run and
        // the close reaches a host a person could see, not one still putting its windows up.
        ASSERT_NE (screen.waitForWindow (welcomeTitle, host.pid()), (::Window) None)
            << "the start never reached the welcome panel:\n" << logText();
        screen.askToClose (mainWindow);
        ASSERT_NE (screen.waitForWindow (quitQuestionTitle, host.pid()), (::Window) None)
            << "closing the main window asked nothing; the host shows:\n"
            << screen.titlesOf (host.pid()) << "\n"
            << logText();
    }
};
} // namespace

TEST_F (QuitPrompt, DontSaveQuitsThroughTheNormalShutdownAndLeavesNoChild)
{
    XDesktop screen;
    ko::test::Subprocess host;
    ASSERT_NO_FATAL_FAILURE (startAndClose (screen, host));

    // Three buttons: each answers to its first letter.
    ASSERT_TRUE (screen.answer (quitQuestionTitle, host.pid(), XK_d))
        << "the question took no answer; the host shows:\n" << screen.titlesOf (host.pid()) << "\n" << logText();
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
    EXPECT_TRUE (shutDownCleanly()) << logText();
    EXPECT_TRUE (home.settingsFile().existsAsFile());

    // The host has been reaped: any live child of ours now is one it left running. (A
    // child that had already ended is only waiting for us, its new parent, to collect it.)
    auto left = children();
    left.erase (std::remove_if (left.begin(), left.end(), [] (const auto& p) { return p.state == 'Z'; }), left.end());
    EXPECT_EQ (describe (left), "");
}

TEST_F (QuitPrompt, CancelKeepsTheHostRunning)
{
    XDesktop screen;
    ko::test::Subprocess host;
    ASSERT_NO_FATAL_FAILURE (startAndClose (screen, host));

    ASSERT_TRUE (screen.answer (quitQuestionTitle, host.pid(), XK_Escape))
        << "the question took no answer; the host shows:\n" << screen.titlesOf (host.pid()) << "\n" << logText();
    std::this_thread::sleep_for (1s);
    EXPECT_TRUE (host.isRunning()) << host.output();
    EXPECT_NE (screen.findWindow (mainWindowTitle, host.pid()), (::Window) None);
    EXPECT_FALSE (logText().contains ("KOStagebay shutting down"));

    // The question comes back on the next close: cancelling left nothing half-done.
    screen.askToClose (screen.findWindow (mainWindowTitle, host.pid()));
    EXPECT_NE (screen.waitForWindow (quitQuestionTitle, host.pid()), (::Window) None);

    host.sendSignal (SIGINT);
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
    EXPECT_TRUE (shutDownCleanly()) << logText();
}
