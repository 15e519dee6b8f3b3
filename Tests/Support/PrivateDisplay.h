#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace ko::test
{
class Subprocess;

// A virtual display of its own, of a given size, with a real window manager (openbox) on
// it: for tests of what a window manager does to windows (title bars and borders around
// them, where it puts them). The shared test display has no window manager, and starting
// one there would move the windows of every other test.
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

    // Starts Xvfb on a display number it picks and the window manager on it, and waits (up to
    // 20 s) until the window manager manages the screen. False, with the reason in
    // failure(), when either cannot be started.
    bool start (int width, int height);

    juce::String name() const { return displayName; }
    juce::String failure() const { return failureText; }

private:
    bool startServer (int width, int height);
    bool startWindowManager();

    std::unique_ptr<Subprocess> server, windowManager;
    juce::TemporaryFile wmHome, numberFile;
    juce::String displayName, failureText;
};
} // namespace ko::test
