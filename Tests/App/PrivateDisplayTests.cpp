#include <gtest/gtest.h>

#include "Support/PrivateDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace
{
// Whether the display answers and a window manager has named its check window on it.
bool isManaged (const juce::String& name)
{
    auto* display = ::XOpenDisplay (name.toRawUTF8());
    if (display == nullptr)
        return false;
    const auto check = ::XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", True);
    bool found = false;
    if (check != None)
    {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, remaining = 0;
        unsigned char* data = nullptr;
        found = ::XGetWindowProperty (display, DefaultRootWindow (display), check, 0, 1, False, XA_WINDOW, &type,
                                      &format, &items, &remaining, &data)
                    == Success
                && type == XA_WINDOW && items == 1;
        if (data != nullptr)
            ::XFree (data);
    }
    ::XCloseDisplay (display);
    return found;
}

// Holds every thread until all of them have reached it.
class Meeting
{
public:
    explicit Meeting (int count) : waiting (count) {}

    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock (mutex);
        if (--waiting == 0)
            allHere.notify_all();
        else
            allHere.wait (lock, [this] { return waiting == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable allHere;
    int waiting;
};
} // namespace

// Display helpers of several test programs start at once on a busy machine, and each takes a
// display number by looking for a free one: every helper must end up with a server of its own,
// managed by its own window manager, whatever the others do. The helpers here start together
// in one process, so they all look at the same numbers at the same moment. Each keeps its
// thread until the end: the server and the window manager end with the thread that started them.
TEST (PrivateDisplay, HelpersStartingTogetherEachGetADisplayOfTheirOwn)
{
    // The helper points DISPLAY at its display; a value that is already there is only replaced.
    const char* previous = std::getenv ("DISPLAY");
    const std::string previousDisplay = previous != nullptr ? previous : "";
    ::setenv ("DISPLAY", previous != nullptr ? previous : ":0", 1);

    constexpr int helpers = 6;
    Meeting started (helpers), checked (helpers);
    std::vector<juce::String> names (helpers), failures (helpers);
    std::vector<bool> managedWhileAllRan (helpers, false), managedAfterOthersEnded (helpers, false);
    std::vector<std::thread> threads;

    for (int i = 0; i < helpers; ++i)
        threads.emplace_back (
            [&, i]
            {
                auto display = std::make_unique<ko::test::PrivateDisplay>();
                if (display->start (640, 480))
                    names[(size_t) i] = display->name();
                else
                    failures[(size_t) i] = display->failure();
                started.arriveAndWait();

                managedWhileAllRan[(size_t) i] = names[(size_t) i].isNotEmpty() && isManaged (names[(size_t) i]);
                checked.arriveAndWait();

                // The odd ones end; the even ones must keep their displays.
                if (i % 2 == 1)
                    display.reset();
                else
                {
                    std::this_thread::sleep_for (std::chrono::seconds (2));
                    managedAfterOthersEnded[(size_t) i]
                        = names[(size_t) i].isNotEmpty() && isManaged (names[(size_t) i]);
                }
            });
    for (auto& thread : threads)
        thread.join();

    std::set<juce::String> distinct;
    for (int i = 0; i < helpers; ++i)
    {
        SCOPED_TRACE ("helper " + std::to_string (i) + " on " + names[(size_t) i].toStdString());
        EXPECT_TRUE (failures[(size_t) i].isEmpty()) << failures[(size_t) i];
        EXPECT_TRUE (managedWhileAllRan[(size_t) i]);
        if (i % 2 == 0)
        {
            EXPECT_TRUE (managedAfterOthersEnded[(size_t) i]);
        }
        if (names[(size_t) i].isNotEmpty())
        {
            EXPECT_TRUE (distinct.insert (names[(size_t) i]).second) << "two helpers were given the same display";
            // Where JUCE goes without DISPLAY: a test of the host without a display would find it.
            EXPECT_NE (names[(size_t) i], ":0");
        }
    }

    if (previous != nullptr)
        ::setenv ("DISPLAY", previousDisplay.c_str(), 1);
    else
        ::unsetenv ("DISPLAY");
}
