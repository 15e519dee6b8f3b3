/*
 * Checks how the power profile file is read and how a live activity holds off the screen saver,
 * with expectations that adapt to whether the machine has a display and libXss.
 */
#include <gtest/gtest.h>

#include "Platform/ProcessActivity.h"
#include "Support/HomeTest.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>

using ProcessActivity = ko::test::HomeTest;

TEST_F (ProcessActivity, OnlyTheLowPowerProfileCountsAsLowPower)
{
    const auto profile = home.root().getChildFile ("platform_profile");

    struct Case
    {
        const char* text;
        bool lowPower;
    };
    // The profile counts with and without its line end, while an empty file counts as no low
    // power.
    for (const auto& c : { Case { "low-power\n", true }, Case { "low-power", true }, Case { "balanced\n", false },
                           Case { "performance\n", false }, Case { "quiet\n", false }, Case { "", false } })
    {
        SCOPED_TRACE (c.text);
        ASSERT_TRUE (profile.replaceWithText (c.text));
        EXPECT_EQ (ko::platform::isLowPowerProfile (profile), c.lowPower);
    }

    // Machines without platform profiles have no such file.
    EXPECT_FALSE (ko::platform::isLowPowerProfile (home.root().getChildFile ("missing")));
}

TEST_F (ProcessActivity, ScreenSaverIsSuspendedWhileTheActivityIsHeldAndTheLogSaysWhatHappened)
{
    auto& desktop = juce::Desktop::getInstance();
    const bool display = ! desktop.getDisplays().displays.isEmpty();
    // The library is only probed and closed again; its presence decides below whether a suspension
    // can be expected.
    const bool library = [] {
        auto* handle = ::dlopen ("libXss.so.1", RTLD_NOW);
        if (handle != nullptr)
            ::dlclose (handle);
        return handle != nullptr;
    }();

    const auto activity = ko::platform::beginLiveActivity ("test");
    // Without a display or the library the activity must report that it is not held, so the test
    // also runs on a headless machine.
    EXPECT_EQ (activity.held, display && library) << activity.description;
    EXPECT_EQ (activity.description.contains ("NOT suspended") || activity.description.contains ("not suspended"),
               ! activity.held)
        << activity.description;
    EXPECT_EQ (desktop.isScreenSaverEnabled(), ! activity.held);

    // This runs even when nothing was held, and must leave the screen saver enabled then too.
    ko::platform::endLiveActivity();
    EXPECT_TRUE (desktop.isScreenSaverEnabled());
}
