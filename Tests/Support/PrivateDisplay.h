#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace ko::test
{
class Subprocess;

// A virtual display of its own, of a given size: the display of a test program whose tests
// use one (Support/TestDisplay.h), and, with a real window manager (openbox) on it, of tests
// of what a window manager does to windows (title bars and borders around them, where it
// puts them).
//
// start() points DISPLAY at the new display for the whole process, so it must run before
// anything in the process talks to an X server (JUCE keeps its first connection): a test
// program that uses it starts it once, before its first window. The display and the
// window manager end with the object; keep it until JUCE has shut down (a static object).
class PrivateDisplay
{
public:
    PrivateDisplay();
    ~PrivateDisplay();

    PrivateDisplay (const PrivateDisplay&) = delete;
    PrivateDisplay& operator= (const PrivateDisplay&) = delete;

    enum class WindowManager
    {
        none,
        openbox
    };

    // Starts Xvfb on a display number it picks and, when asked, the window manager on it, and
    // waits (up to 20 s) until the server takes clients and the window manager manages the
    // screen. False, with the reason in failure(), when either cannot be started.
    bool start (int width, int height, WindowManager manager = WindowManager::openbox);

    juce::String name() const { return displayName; }
    // The server's and the window manager's pids while they run.
    std::vector<int> processes() const;
    juce::String failure() const { return failureText; }

private:
    bool startServer (int width, int height);
    bool startWindowManager();

    std::unique_ptr<Subprocess> server, windowManager;
    juce::TemporaryFile wmHome, numberFile;
    juce::String displayName, failureText;
};
} // namespace ko::test
