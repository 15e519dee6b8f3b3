#include <gtest/gtest.h>

// This file alone sees JUCE's X window system, to tell whether a program without a display
// has reached for one; it is compiled without the shared precompiled header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Support/PrivateDisplay.h"
#include "Support/TestDisplay.h"
#include "Support/TestEnvironment.h"

#include <cstdlib>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
// Plugin modules stay loaded until a sanitized test program ends. LeakSanitizer looks for
// leaks at exit, when it can no longer name the code of an unloaded module: what a
// third-party plugin's globals held would be reported as a leak of the test, with nothing
// to tell it from ours. The host itself unloads modules as always.
extern "C" int dlclose (void*)
{
    return 0;
}
#endif

namespace ko::test
{
// Whether this program's tests use an X display: set by the object ko_add_test links in
// (TestUsesDisplay.cxx or TestUsesNoDisplay.cxx).
extern const bool programUsesDisplay;
} // namespace ko::test

namespace
{
// The screen of a program's own display: room for the host's largest window and a dialog
// beside it.
constexpr int screenWidth = 1920, screenHeight = 1080;

// Gives the program the display its tests run on, before anything in it can talk to an X
// server (JUCE keeps its first connection for good). False, with the reason printed, when
// the program needs a display and it cannot be had.
bool setUpDisplay (ko::test::PrivateDisplay& own)
{
    using namespace ko::test;

    // Listing the tests (as CTest does to learn them) opens no window.
    if (! programUsesDisplay || GTEST_FLAG_GET (list_tests))
    {
        useNoTestDisplay();
        return true;
    }

    // A display named on purpose (to watch the tests on it, or a debugging server) is used
    // as it is; it must answer.
    if (const auto named = juce::SystemStats::getEnvironmentVariable ("KO_TEST_DISPLAY", {}); named.isNotEmpty())
    {
        if (const auto why = whyDisplayIsUnreachable (named); why.isNotEmpty())
        {
            std::cerr << "KO_TEST_DISPLAY: " << why << std::endl;
            return false;
        }
        useTestDisplay (named);
        return true;
    }

    if (! own.start (screenWidth, screenHeight, PrivateDisplay::WindowManager::none))
    {
        std::cerr << "This test program cannot start its X display: " << own.failure() << std::endl;
        return false;
    }
    useTestDisplay (own.name(), own.processes());
    return true;
}

// A test of a program that has no display, yet reached for one through JUCE (a window, the
// desktop's displays, the screen saver): it is told so, and how the program gets a display.
class NoDisplayReachedFor : public ::testing::EmptyTestEventListener
{
public:
    void OnTestEnd (const ::testing::TestInfo& test) override
    {
        if (told || ko::test::testDisplayName().isNotEmpty()
            || juce::XWindowSystem::getInstanceWithoutCreating() == nullptr)
            return;
        told = true;
        ADD_FAILURE() << test.test_suite_name() << "." << test.name()
                      << " reached for an X display, but its test program has none: give the program one with "
                         "DISPLAY in its ko_add_test (Tests/CMakeLists.txt).";
    }

private:
    bool told = false;
};
} // namespace

// Every test program starts JUCE's message manager on the main thread, so tests can pump the
// message loop, runs each test in its own temporary HOME and, when its tests use a display,
// on an X display of its own.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // Made before JUCE starts, so that it ends after JUCE has let go of it.
    ko::test::PrivateDisplay display;
    if (! setUpDisplay (display))
        return 1;

    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::UnitTest::GetInstance()->listeners().Append (new NoDisplayReachedFor());
    ::testing::AddGlobalTestEnvironment (new ko::test::ProcessEnvironment());
    return RUN_ALL_TESTS();
}
