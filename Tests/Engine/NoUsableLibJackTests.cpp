#include <gtest/gtest.h>

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Platform/LibJack.h"
#include "Support/HomeTest.h"
#include "Support/LogCapture.h"
#include "Support/Subprocess.h"

#include <cstdlib>

namespace
{
// The process loads libjack once and keeps it: the case runs in a child of this program,
// whose library path finds the stand-in that has no libjack function before the real one.
constexpr const char* insideVariable = "KO_TEST_STUB_LIBJACK";

bool runsInsideTheChild()
{
    return std::getenv (insideVariable) != nullptr;
}

void runThisCaseInTheChild()
{
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const auto stubFolder = self.getSiblingFile ("stub-libjack");
    ASSERT_TRUE (stubFolder.getChildFile ("libjack.so.0").existsAsFile()) << stubFolder.getFullPathName();

    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ko::test::Subprocess child;
    ASSERT_TRUE (child.start ({ self.getFullPathName().toStdString(),
                                std::string ("--gtest_filter=") + test->test_suite_name() + "." + test->name() },
                              { "LD_LIBRARY_PATH=" + stubFolder.getFullPathName().toStdString(),
                                std::string (insideVariable) + "=1" }));
    const auto status = child.waitForExit (120000);
    if (! status.has_value())
        child.terminate (2000);
    EXPECT_EQ (status.value_or (-1), 0) << child.output();
    EXPECT_TRUE (child.output().contains ("[  PASSED  ] 1 test")) << child.output();
}
} // namespace

// Without a libjack that can run devices no scan is asked, so none went unanswered: the
// start has nothing to wait for and does not say it waits.
TEST (NoUsableLibJack, TheStartNeitherWaitsForNorReportsAnUnansweredScan)
{
    if (! runsInsideTheChild())
    {
        runThisCaseInTheChild();
        return;
    }

    ASSERT_FALSE (ko::platform::LibJack::get().canRunDevices()) << "the real libjack was loaded";

    ko::test::TempHome home;
    ko::test::LogCapture log;
    juce::ApplicationProperties properties;
    properties.setStorageParameters (ko::settingsOptions());
    auto engine = std::make_unique<ko::AudioEngine> (properties, true, [] (const juce::MessageBoxOptions&) {});

    EXPECT_FALSE (log.contains ("did not answer the device scan")) << log.snapshot().joinIntoString ("\n");
    EXPECT_NE (engine->deviceManager.getCurrentAudioDeviceType(), "JACK") << log.snapshot().joinIntoString ("\n");
    engine.reset();
}
