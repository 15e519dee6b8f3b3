#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Support/Subprocess.h"
#include "Support/TestDisplay.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

// This program's tests use no display: it opens no connection and hands no display to what it
// starts, and a test of it that reaches for one all the same is told so.
TEST (NoTestDisplay, AProgramWithoutADisplayHasNoneAndATestThatReachesForOneIsTold)
{
    if (std::getenv ("KO_TEST_REACH_FOR_A_DISPLAY") != nullptr)
    {
        const char* display = std::getenv ("DISPLAY");
        std::cout << "DISPLAY in the run: " << (display != nullptr ? display : "(none)") << std::endl;
        // What a component test does first: ask the desktop for its screens.
        (void) juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
        return;
    }

    EXPECT_EQ (ko::test::testDisplayName(), juce::String());
    EXPECT_EQ (std::getenv ("DISPLAY"), nullptr);

    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto name = std::string (test->test_suite_name()) + "." + test->name();
    ko::test::Subprocess run;
    // Handed a display, as a shared server handed one to every program: it is not taken.
    ASSERT_TRUE (run.start (
        { juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName().toStdString(), "--gtest_filter=" + name },
        { "KO_TEST_REACH_FOR_A_DISPLAY=1", "DISPLAY=" + ko::test::unusedDisplayName().toStdString() }));
    EXPECT_EQ (run.waitForExit (60000), std::optional<int> (1)) << run.output();
    EXPECT_TRUE (
        run.output().contains (juce::String (name) + " reached for an X display, but its test program has none"))
        << run.output();
    EXPECT_TRUE (run.output().contains ("DISPLAY in the run: (none)")) << run.output();
}
