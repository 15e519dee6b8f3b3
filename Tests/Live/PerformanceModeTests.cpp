/*
 * Checks a switch between two modes, Config and Live: how a change is saved, announced and logged,
 * and what a locked feature tells the user. setMode writes the settings file and the log at once,
 * while listeners hear of it only when the message loop runs, so the tests call
 * deliverChangeMessages() before they look at what a listener saw. The stored value is a record
 * and does not decide the mode of the next run.
 */
#include <gtest/gtest.h>

#include "Foundation/SettingsOptions.h"
#include "Live/PerformanceMode.h"
#include "Support/HomeTest.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"

#include <atomic>
#include <memory>
#include <vector>

namespace ko
{
namespace
{
const char* const key = PerformanceMode::settingsKey;

// Records the mode each change callback reads, as the engine and the badges do.
struct ModeListener : juce::ChangeListener
{
    explicit ModeListener (PerformanceMode& m)
        : mode (m)
    {
        // Registered for as long as this object lives, so the mode has to outlive it; the tests
        // declare the mode first for that reason.
        mode.addChangeListener (this);
    }
    ~ModeListener() override { mode.removeChangeListener (this); }
    // This reads the mode at delivery, not at the time of the change. Two switches before one
    // delivery would both show the later mode, so the test delivers after each.
    void changeListenerCallback (juce::ChangeBroadcaster*) override { seen.push_back (mode.getMode()); }

    PerformanceMode& mode;
    std::vector<PerformanceMode::Mode> seen;
};

// Change messages go through the message queue: everything posted before this call has
// been delivered when it returns.
void deliverChangeMessages()
{
    // Shared with the posted call, which may still run after the wait has timed out and this
    // function is left.
    auto done = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([done] { done->store (true); });
    ASSERT_TRUE (ko::test::pumpUntil ([done] { return done->load(); }, 5000));
}

class PerformanceModeTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        properties.setStorageParameters (ko::settingsOptions());
        ASSERT_NE (properties.getUserSettings(), nullptr);
    }

    // What the settings file on disk holds for the key; -1 when it holds nothing.
    int storedOnDisk()
    {
        // Opens the file anew, so only what has really been saved counts. The modes are stored as
        // 0 for Config and 1 for Live, which leaves -1 free to mean nothing stored.
        juce::PropertiesFile file (home.settingsFile(), ko::settingsOptions());
        return file.getIntValue (key, -1);
    }

    juce::ApplicationProperties properties;
};

TEST_F (PerformanceModeTest, EveryRunStartsInConfigMode)
{
    {
        PerformanceMode mode (properties);
        EXPECT_EQ (mode.getMode(), PerformanceMode::Config);
        EXPECT_EQ (storedOnDisk(), -1); // starting writes nothing

        mode.setMode (PerformanceMode::Live);
        EXPECT_EQ (storedOnDisk(), 1);
    }

    juce::ApplicationProperties nextRun;
    nextRun.setStorageParameters (ko::settingsOptions());
    // The file holds 1 for Live at this point, and the new run starts in Config all the same.
    PerformanceMode restarted (nextRun);
    EXPECT_EQ (restarted.getMode(), PerformanceMode::Config);
    EXPECT_FALSE (restarted.isLive());
    EXPECT_EQ (storedOnDisk(), 1); // recorded, never read back
}

TEST_F (PerformanceModeTest, EachChangeIsSavedBroadcastAndLoggedOnce)
{
    PerformanceMode mode (properties);
    ModeListener listener (mode);
    ko::test::LogCapture log;

    mode.setMode (PerformanceMode::Config); // already Config: nothing at all
    deliverChangeMessages();
    EXPECT_TRUE (listener.seen.empty());
    EXPECT_FALSE (properties.getUserSettings()->containsKey (key));
    EXPECT_TRUE (log.lines.isEmpty());

    mode.setMode (PerformanceMode::Live);
    EXPECT_EQ (mode.getMode(), PerformanceMode::Live);
    EXPECT_EQ (storedOnDisk(), 1);
    EXPECT_TRUE (listener.seen.empty()); // listeners hear of it later, from the message loop
    deliverChangeMessages();
    EXPECT_EQ (listener.seen, std::vector<PerformanceMode::Mode> { PerformanceMode::Live });

    // Setting Live again writes, broadcasts and logs nothing.
    properties.getUserSettings()->setValue (key, 7);
    mode.setMode (PerformanceMode::Live);
    deliverChangeMessages();
    // The 7 belongs to neither mode and was put there as a marker; had the repeated call written
    // anything, it would read 1 now.
    EXPECT_EQ (properties.getUserSettings()->getIntValue (key), 7);
    EXPECT_EQ (listener.seen.size(), 1u);

    mode.setMode (PerformanceMode::Config);
    EXPECT_EQ (storedOnDisk(), 0);
    deliverChangeMessages();
    EXPECT_EQ (listener.seen, (std::vector<PerformanceMode::Mode> { PerformanceMode::Live, PerformanceMode::Config }));

    // Comparing the whole log shows that the two calls that changed nothing left no line either.
    EXPECT_EQ (log.snapshot(),
               juce::StringArray ({ "[PerformanceMode] switched to LIVE", "[PerformanceMode] switched to CONFIG" }));
}

TEST_F (PerformanceModeTest, LockedAlertTexts)
{
    const auto options = PerformanceMode::lockedAlertOptions ("MIDI Learn");
    EXPECT_EQ (options.getTitle(), "Locked in Live Mode");
    EXPECT_EQ (options.getMessage(),
               "MIDI Learn is locked while Live Mode is active.\n\n"
               "Open Settings -> Performance and switch to Config Mode to enable configuration changes.");
    EXPECT_EQ (options.getIconType(), juce::MessageBoxIconType::InfoIcon);
    ASSERT_EQ (options.getNumButtons(), 1);
    EXPECT_EQ (options.getButtonText (0), "OK");

    // The sentences go through the translation table; the caller's feature name does not.
    juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (
        "language: Spanish\n"
        "\"Locked in Live Mode\" = \"Bloqueado en modo Live\"\n"
        "\"is locked while Live Mode is active.\" = \"queda bloqueado mientras el modo Live esta activo.\"\n"
        "\"Open Settings -> Performance and switch to Config Mode to enable configuration changes.\" = "
        "\"Abra Ajustes -> Rendimiento y cambie al modo Config.\"\n"
        "\"OK\" = \"Aceptar\"\n"
        "\"MIDI Learn\" = \"Aprendizaje MIDI\"\n",
        false));
    // The table also has an entry for "MIDI Learn". The text below still begins with the
    // untranslated name, which shows that the caller's string is passed through as given.
    const auto translated = PerformanceMode::lockedAlertOptions ("MIDI Learn");
    // The table is global, so it is removed before the checks: a failing one must not leave later
    // tests in Spanish. The texts stay translated because they were looked up when the options
    // were built.
    juce::LocalisedStrings::setCurrentMappings (nullptr);

    EXPECT_EQ (translated.getTitle(), "Bloqueado en modo Live");
    EXPECT_TRUE (translated.getMessage().startsWith ("MIDI Learn queda bloqueado"));
    EXPECT_TRUE (translated.getMessage().endsWith ("\n\nAbra Ajustes -> Rendimiento y cambie al modo Config."));
    EXPECT_EQ (translated.getButtonText (0), "Aceptar");
}
} // namespace
} // namespace ko
