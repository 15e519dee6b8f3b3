/*
 * Drives the audio settings page and the performance-mode page as a user would, then checks what
 * reached the settings file, the process-wide flags, the session manager and the screen. Each
 * fixture builds the real objects in a temporary home and hands them to the component under test.
 * The component's alert and folder prompts are replaced by callbacks that the test keeps and
 * answers later, so a test can also answer after the component is gone. Clicks and mode changes
 * arrive through the message queue, so tests pump messages before they look at the result. Flags,
 * language and desktop scale outlive a single test and have to be put back.
 */
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Engine/AudioEngine.h"
#include "Foundation/Localization.h"
#include "Foundation/SettingsOptions.h"
#include "Foundation/StartupOnBoot.h"
#include "Live/PerformanceMode.h"
#include "Support/HomeTest.h"
#include "Support/MessagePump.h"
#include "Support/SettingsWriteCounter.h"
#include "UI/Settings/ButtonTapMode.h"
#include "UI/Settings/MeterDisplay.h"
#include "UI/Settings/PerformanceModePanel.h"
#include "UI/Settings/StabilityTab.h"

#include <functional>
#include <memory>
#include <vector>

namespace
{
using StabilityTab = ko::AudioSettingsComponent::StabilityTab;
using ko::PerformanceMode;
using ko::PerformanceModePanel;

/** A click as a person makes it: through the button's own click path, toggling included. */
void click (juce::Button& button)
{
    // triggerClick only posts a message, so the handler has not run when it returns. The pump
    // below delivers it, and callers can check results straight away.
    button.triggerClick();
    ko::test::pumpMessagesFor (20);
}

/** One alert that was asked for, with the callback that answers it. */
struct ShownAlert
{
    juce::MessageBoxOptions options;
    // Takes the number of the chosen answer. In the Live confirmation 1 accepts and 0 cancels,
    // which is not the index of the button.
    std::function<void (int)> answer;
};

/** The settings file as it is on disk now. */
std::unique_ptr<juce::PropertiesFile> settingsOnDisk()
{
    // A new PropertiesFile loads from disk when constructed, so a value that was changed in memory
    // but not saved does not show up here. Call it again after each action rather than keeping the
    // result.
    return std::make_unique<juce::PropertiesFile> (ko::settingsOptions());
}

// These flags are shared by the whole process. Both SetUp and TearDown of the configuration
// fixture call this, so neither an earlier test nor a failed one leaks its state.
void resetProcessWideFlags()
{
    // The loop goes over pointers because atomics cannot be copied into the list.
    for (auto* flag : { &ko::MeterDisplay::pluginAvgFlag(), &ko::MeterDisplay::pluginPeakFlag(),
                        &ko::MeterDisplay::channelAvgFlag(), &ko::MeterDisplay::channelPeakFlag() })
        flag->store (false);
    ko::ButtonTapMode::bypassSingleTapFlag() = false;
    ko::ButtonTapMode::muteSingleTapFlag() = false;
}

//==============================================================================
// Configuration tab

/** A real audio engine without a device (for its session manager) and the settings in the
    test's own home; alerts and the folder chooser are answered by the test. */
class ConfigurationTabTest : public ko::test::HomeTest
{
protected:
    // Order matters: a tab takes its first meter and tap states from the flags, so they are
    // cleared before any test can build one, and the properties need their storage parameters
    // before the engine receives them.
    void SetUp() override
    {
        resetProcessWideFlags();
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, false);
    }

    // Destroys in reverse order of dependency: the tab holds pointers into the engine, and the
    // engine was given the properties. Language and scale are global to the process, and some
    // tests here change them, so they return to English and 1.0 even after a failed assertion.
    void TearDown() override
    {
        tab.reset();
        engine.reset();
        ko::Localization::installLanguage (ko::Localization::Language::English);
        juce::Desktop::getInstance().setGlobalScaleFactor (1.0f);
        resetProcessWideFlags();
    }

    // Builds a tab and makes it the current one. The new tab is constructed before the old one is
    // destroyed, and any reference from an earlier call dangles afterwards. Passing false hands
    // the tab a null pointer for that dependency, while the engine and settings still exist for
    // the test to inspect.
    StabilityTab& makeTab (bool withSessionManager = true, bool withProperties = true)
    {
        tab = std::make_unique<StabilityTab> (&engine->watchdogConfig,
                                              withSessionManager ? &engine->sessionManager : nullptr,
                                              withProperties ? &properties : nullptr, &engine->scanManager,
                                              [this] { preferencesChanged.push_back (tapFlags()); });
        // Nothing is shown and nothing is answered here. The request waits in alerts until the
        // test calls its answer.
        tab->alertPresenter = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> answer)
        { alerts.push_back ({ options, std::move (answer) }); };
        // Titles and start folders pile up over several prompts, but folderAnswer holds just the
        // latest callback, so a test must answer one prompt before it opens the next.
        tab->folderPrompter = [this] (const juce::String& title, const juce::File& start,
                                      std::function<void (const juce::File&)> answer)
        {
            promptTitles.add (title);
            promptStarts.add (start.getFullPathName());
            folderAnswer = std::move (answer);
        };
        // Setting a size runs the layout, so the controls have real bounds.
        tab->setSize (900, 1000);
        return *tab;
    }

    // The pair is bypass first, mute second. The expected lists in the tests rely on that order.
    static std::pair<bool, bool> tapFlags()
    {
        return { ko::ButtonTapMode::bypassSingleTapFlag(), ko::ButtonTapMode::muteSingleTapFlag() };
    }

    // The live settings object that the tab shares, as opposed to settingsOnDisk(), which shows
    // what has been saved. Valid only after setStorageParameters has run in SetUp.
    juce::PropertiesFile& settings() { return *properties.getUserSettings(); }
    ko::SessionManager& sessions() { return engine->sessionManager; }

    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    std::unique_ptr<StabilityTab> tab;

    std::vector<std::pair<bool, bool>> preferencesChanged; // tap flags as the callback saw them
    std::vector<ShownAlert> alerts;
    juce::StringArray promptTitles, promptStarts;
    // Owned by the fixture, so it outlives the tab and can be called after the tab is closed.
    std::function<void (const juce::File&)> folderAnswer;
};

TEST_F (ConfigurationTabTest, BuildingTheTabRunsNoHandlerAndWritesNothing)
{
    // Setting up the engine comes before this point, so the file is removed first. If it exists
    // again at the end, building the tab wrote it. The counter starts after the deletion for the
    // same reason.
    const auto file = home.settingsFile();
    file.deleteFile();
    ko::test::SettingsWriteCounter writes (file);

    auto& page = makeTab();

    EXPECT_EQ (writes.writes(), 0);
    EXPECT_FALSE (file.exists());
    EXPECT_TRUE (preferencesChanged.empty());
    EXPECT_TRUE (alerts.empty());
    // A scale of 1 shows that filling the size combo did not trigger its change handler.
    EXPECT_EQ (juce::Desktop::getInstance().getGlobalScaleFactor(), 1.0f);
    EXPECT_EQ (page.folderLabel.getText(), sessions().getSessionsParent().getFullPathName());
    EXPECT_TRUE (page.autoSaveToggle.isEnabled());
}

// Runs the same check over a table of toggles: starting state, then one click away from the
// default and one back, so both values are seen to be saved.
TEST_F (ConfigurationTabTest, EachStartupAndMeterSwitchWritesItsKeyAndMeterFlag)
{
    auto& page = makeTab();

    struct Case
    {
        juce::ToggleButton& toggle;
        const char* key;
        bool defaultValue;
        // Null for the two startup switches, which have a stored key but no meter flag to check.
        std::atomic<bool>* flag;
    };
    const Case cases[] = {
        { page.openLastSessionToggle, "openLastSessionOnStartup", false, nullptr },
        { page.warmSessionToggle, "warmSessionOnOpen", true, nullptr },
        { page.pluginAvgToggle, "showPluginAvgMeter", false, &ko::MeterDisplay::pluginAvgFlag() },
        { page.pluginPeakToggle, "showPluginPeakMeter", false, &ko::MeterDisplay::pluginPeakFlag() },
        { page.channelAvgToggle, "showChannelAvgMeter", false, &ko::MeterDisplay::channelAvgFlag() },
        { page.channelPeakToggle, "showChannelPeakMeter", false, &ko::MeterDisplay::channelPeakFlag() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.key);
        EXPECT_EQ (c.toggle.getToggleState(), c.defaultValue);

        // For warmSessionOnOpen, whose default is true, this expects false after the first click
        // and true after the second.
        for (const bool expected : { ! c.defaultValue, c.defaultValue })
        {
            click (c.toggle);
            ASSERT_EQ (c.toggle.getToggleState(), expected);
            EXPECT_TRUE (settingsOnDisk()->containsKey (c.key));
            // The fallback is the opposite of the expected value, so a missing key cannot pass as
            // a correct one. When true is expected, for example, an absent key would read as false
            // and fail.
            EXPECT_EQ (settingsOnDisk()->getBoolValue (c.key, ! expected), expected);
            if (c.flag != nullptr)
            {
                EXPECT_EQ (c.flag->load(), expected);
            }
        }
    }

    // Each meter toggle moved its own flag only: switch one on and look at the others.
    click (page.pluginPeakToggle);
    // The loop left each meter flag at its default of false, so one click on plugin peak must
    // leave exactly that flag set.
    EXPECT_FALSE (ko::MeterDisplay::pluginAvgFlag().load());
    EXPECT_TRUE (ko::MeterDisplay::pluginPeakFlag().load());
    EXPECT_FALSE (ko::MeterDisplay::channelAvgFlag().load());
    EXPECT_FALSE (ko::MeterDisplay::channelPeakFlag().load());
}

TEST_F (ConfigurationTabTest, InitialStatesComeFromTheStoredValuesAndTheFlags)
{
    // The values go in before the tab is built because it reads them while constructing. Each one
    // set here differs from its default, and an untouched meter and tap toggle are checked beside
    // them to catch mixed-up wiring.
    settings().setValue ("openLastSessionOnStartup", true);
    settings().setValue ("warmSessionOnOpen", false);
    ko::MeterDisplay::channelAvgFlag().store (true);
    ko::ButtonTapMode::muteSingleTapFlag() = true;

    auto& page = makeTab();

    EXPECT_TRUE (page.openLastSessionToggle.getToggleState());
    EXPECT_FALSE (page.warmSessionToggle.getToggleState());
    EXPECT_TRUE (page.channelAvgToggle.getToggleState());
    EXPECT_FALSE (page.pluginAvgToggle.getToggleState());
    EXPECT_TRUE (page.muteTapToggle.getToggleState());
    EXPECT_FALSE (page.bypassTapToggle.getToggleState());
}

TEST_F (ConfigurationTabTest, TapTogglesSetTheirFlagBeforeTellingTheMainWindowAndStoreNothing)
{
    auto& page = makeTab();
    // Taken after the tab is built, so the comparison at the end covers the three clicks alone.
    const auto before = home.settingsFile().loadFileAsString();

    click (page.bypassTapToggle);
    click (page.muteTapToggle);
    click (page.bypassTapToggle);

    // Bypass on gives {true, false}, mute on gives {true, true}, bypass off gives {false, true}.
    // If the callback ran before the flag was set, the first pair would still be {false, false}.
    const std::vector<std::pair<bool, bool>> expected { { true, false }, { true, true }, { false, true } };
    EXPECT_EQ (preferencesChanged, expected);
    EXPECT_EQ (home.settingsFile().loadFileAsString(), before);
}

TEST_F (ConfigurationTabTest, AutoSaveToggleStartsTheTimerAndStoresBothKeys)
{
    auto& page = makeTab();
    ASSERT_FALSE (sessions().autoSaveEnabled);

    // One click must do three things: set the manager's state, start its timer at 60 s (60000 ms),
    // and save both the switch and the interval. The interval is stored although the user never
    // picked one.
    click (page.autoSaveToggle);

    EXPECT_TRUE (sessions().autoSaveEnabled);
    EXPECT_TRUE (sessions().isTimerRunning());
    EXPECT_EQ (sessions().getTimerInterval(), 60000);
    EXPECT_TRUE (settingsOnDisk()->getBoolValue ("autoSaveEnabled", false));
    EXPECT_EQ (settingsOnDisk()->getIntValue ("autoSaveIntervalSec", 0), 60);

    click (page.autoSaveToggle);
    EXPECT_FALSE (sessions().isTimerRunning());
    // The fallback is true, so a removed key would fail here. Switching off has to store an
    // explicit false.
    EXPECT_FALSE (settingsOnDisk()->getBoolValue ("autoSaveEnabled", true));
}

TEST_F (ConfigurationTabTest, IntervalChoiceStoresAndRestartsOnlyWhenItChanges)
{
    // Auto-save is switched on before the tab and the counter exist, so that change is not
    // counted, and the timer is already running when the interval changes.
    sessions().setAutoSaveEnabled (true);
    auto& page = makeTab();
    ASSERT_EQ (page.intervalCombo.getSelectedId(), 2);

    ko::test::SettingsWriteCounter writes (home.settingsFile());
    page.intervalCombo.setSelectedId (2, juce::sendNotificationSync); // the interval already set
    page.intervalCombo.setSelectedId (1, juce::sendNotificationSync);
    // Two selections, one write: choosing item 2 again is no change, and item 1 moves the interval
    // from 60 s to 30 s, which also restarts the timer at 30000 ms.
    EXPECT_EQ (writes.writes(), 1);
    EXPECT_EQ (sessions().getTimerInterval(), 30000);

    page.intervalCombo.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (sessions().autoSaveIntervalSec, 120);
    EXPECT_TRUE (sessions().isTimerRunning());
    EXPECT_EQ (sessions().getTimerInterval(), 120000);
    EXPECT_EQ (settingsOnDisk()->getIntValue ("autoSaveIntervalSec", 0), 120);

    // With auto-save off the new interval is stored and no timer starts.
    sessions().setAutoSaveEnabled (false);
    // Stores 30 s even though the timer is off. Changing the interval must not act as a hidden way
    // to turn auto-save on.
    page.intervalCombo.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (settingsOnDisk()->getIntValue ("autoSaveIntervalSec", 0), 30);
    EXPECT_FALSE (sessions().isTimerRunning());
}

TEST_F (ConfigurationTabTest, IntervalAndScaleComboShowTheNearestOfferedItem)
{
    struct Case
    {
        int storedSeconds, intervalId;
    };
    // 30, 60 and 120 seconds match items 1, 2 and 3. The value 45 is 15 away from both 30 and 60,
    // and the tie goes to 60, item 2.
    for (const auto c : { Case { 30, 1 }, Case { 60, 2 }, Case { 120, 3 }, Case { 45, 2 } })
    {
        // Sets the field directly, which bypasses the setter, and then builds a fresh tab for each
        // case because the combo takes its selection at construction.
        sessions().autoSaveIntervalSec = c.storedSeconds;
        EXPECT_EQ (makeTab().intervalCombo.getSelectedId(), c.intervalId) << c.storedSeconds;
    }

    struct ScaleCase
    {
        juce::var stored;
        int itemId;
    };
    // A missing key and a stored 0 both select item 1, the automatic size. Percentages that are
    // offered select their own item. 85 is not offered and falls back to automatic, not to 80 or
    // 90, unlike the intervals above.
    for (const auto& c : { ScaleCase { {}, 1 }, ScaleCase { 0, 1 }, ScaleCase { 100, 2 }, ScaleCase { 90, 3 },
                           ScaleCase { 80, 4 }, ScaleCase { 75, 5 }, ScaleCase { 85, 1 } })
    {
        // A void var stands for a key that is absent, which is a different case from a stored 0.
        if (c.stored.isVoid())
            settings().removeValue ("uiScalePercent");
        else
            settings().setValue ("uiScalePercent", c.stored);
        EXPECT_EQ (makeTab().scaleCombo.getSelectedId(), c.itemId) << c.stored.toString();
    }
}

TEST_F (ConfigurationTabTest, UiSizeStoresItsPercentAndRescalesAtOnce)
{
    auto& page = makeTab();
    auto& desktop = juce::Desktop::getInstance();

    struct Case
    {
        int itemId, percent;
        float scale;
    };
    // Xvfb's 1920 x 1080 screen is wide enough for the automatic scale to be 1.
    for (const auto c : { Case { 5, 75, 0.75f }, Case { 3, 90, 0.9f }, Case { 4, 80, 0.8f }, Case { 2, 100, 1.0f },
                          Case { 5, 75, 0.75f }, Case { 1, 0, 1.0f } })
    {
        page.scaleCombo.setSelectedId (c.itemId, juce::sendNotificationSync);
        // With -1 as the fallback, the stored 0 of the automatic size can be told apart from a
        // missing key.
        EXPECT_EQ (settingsOnDisk()->getIntValue ("uiScalePercent", -1), c.percent) << c.itemId;
        EXPECT_FLOAT_EQ (desktop.getGlobalScaleFactor(), c.scale) << c.itemId;
    }
}

TEST_F (ConfigurationTabTest, LanguageSwitchSavesInstallsAndSpeaksTheNewLanguage)
{
    auto& page = makeTab();
    EXPECT_EQ (page.languageCombo.getSelectedId(), 1);

    // Item 2 is Spanish and item 1 English. The handler saves the code, installs the language and
    // then asks for the alert, in that order, as the Spanish title below shows.
    page.languageCombo.setSelectedId (2, juce::sendNotificationSync);

    EXPECT_EQ (settingsOnDisk()->getValue ("uiLanguage"), "es");
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].options.getTitle(), juce::String::fromUTF8 ("Reinicio necesario"));
    EXPECT_EQ (alerts[0].options.getIconType(), juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ (alerts[0].options.getNumButtons(), 1);

    // The page on screen keeps its language; one built now is Spanish and reads the setting.
    EXPECT_EQ (page.autoSaveHeading.getText(), "Session auto-save");
    // This destroys the tab behind page, so from here on only rebuilt may be used.
    auto& rebuilt = makeTab();
    EXPECT_EQ (rebuilt.languageCombo.getSelectedId(), 2);
    EXPECT_EQ (rebuilt.autoSaveHeading.getText(), juce::String::fromUTF8 ("Guardado automático de la sesión"));
    EXPECT_EQ (rebuilt.scaleCombo.getItemText (0), juce::String::fromUTF8 ("Automático (ajustar a la pantalla)"));
    EXPECT_EQ (rebuilt.folderHeading.getText(), "Carpeta de sesiones");

    // Going back to English follows the same path, and its alert is already in English.
    rebuilt.languageCombo.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (settingsOnDisk()->getValue ("uiLanguage"), "en");
    ASSERT_EQ (alerts.size(), 2u);
    EXPECT_EQ (alerts[1].options.getTitle(), "Restart required");
    EXPECT_EQ (makeTab().autoSaveHeading.getText(), "Session auto-save");
}

TEST_F (ConfigurationTabTest, ChangeFolderStoresTheChosenFolderAndCancelChangesNothing)
{
    auto& page = makeTab();
    // Kept so that both the start folder of the prompt and the state after cancelling can be
    // compared with it.
    const auto original = sessions().getSessionsParent();

    click (page.changeFolderButton);
    ASSERT_TRUE (folderAnswer != nullptr);
    EXPECT_EQ (promptTitles[0], "Choose where to keep your sessions");
    EXPECT_EQ (promptStarts[0], original.getFullPathName());

    // An empty File is how a cancelled chooser answers. It must leave both the manager and the
    // label as they were.
    folderAnswer (juce::File());
    EXPECT_EQ (sessions().getSessionsParent(), original);
    EXPECT_EQ (page.folderLabel.getText(), original.getFullPathName());

    // Neither Gigs nor Tour is created by the test, so the directory check below shows that
    // choosing a folder creates the whole path.
    const auto chosen = home.root().getChildFile ("Gigs").getChildFile ("Tour");
    click (page.changeFolderButton);
    folderAnswer (chosen);
    EXPECT_TRUE (chosen.isDirectory());
    EXPECT_EQ (settingsOnDisk()->getValue ("sessionsFolder"), chosen.getFullPathName());
    EXPECT_EQ (page.folderLabel.getText(), chosen.getFullPathName());
}

// The chooser is asynchronous and may answer when its tab no longer exists. The callback must
// notice that and neither touch the dead tab nor store or create the folder.
TEST_F (ConfigurationTabTest, FolderChosenAfterTheTabClosedIsIgnored)
{
    click (makeTab().changeFolderButton);
    ASSERT_TRUE (folderAnswer != nullptr);
    // May be empty if no folder was ever stored. The test needs the value to stay the same,
    // whatever it is.
    const auto original = settingsOnDisk()->getValue ("sessionsFolder");

    tab.reset();
    folderAnswer (home.root().getChildFile ("Late"));

    EXPECT_EQ (settingsOnDisk()->getValue ("sessionsFolder"), original);
    EXPECT_FALSE (home.root().getChildFile ("Late").exists());
}

TEST_F (ConfigurationTabTest, ResetToDesktopRemovesTheKeyAndShowsTheDesktopFolder)
{
    // A custom folder is stored first, since otherwise there would be no key for the reset to
    // remove.
    sessions().setSessionsParent (home.root().getChildFile ("Elsewhere"));
    auto& page = makeTab();
    ASSERT_EQ (page.folderLabel.getText(), home.root().getChildFile ("Elsewhere").getFullPathName());

    click (page.resetFolderButton);

    // Reset deletes the key instead of storing the desktop path, so the folder goes back to being
    // computed as the default.
    EXPECT_FALSE (settingsOnDisk()->containsKey ("sessionsFolder"));
    EXPECT_EQ (page.folderLabel.getText(), home.desktop().getChildFile ("KO Stagebay Sessions").getFullPathName());
}

TEST_F (ConfigurationTabTest, LaunchAtLoginWritesAndDeletesTheAutostartEntry)
{
    const auto entry = ko::StartupOnBoot::getEntryFile();
    // Stops the test at once if the entry lies outside the test's home, before a click could write
    // to or delete from the user's real autostart folder.
    ASSERT_TRUE (entry.isAChildOf (home.root())) << entry.getFullPathName();
    auto& page = makeTab();
    ASSERT_FALSE (page.launchAtLoginToggle.getToggleState());
    const auto before = home.settingsFile().loadFileAsString();

    click (page.launchAtLoginToggle);
    ASSERT_TRUE (entry.existsAsFile());
    // The key has to start a line of its own, and the command has to open with a quote, as a path
    // with spaces needs.
    EXPECT_TRUE (entry.loadFileAsString().contains ("\nExec=\"")) << entry.loadFileAsString();

    click (page.launchAtLoginToggle);
    EXPECT_FALSE (entry.exists());
    EXPECT_FALSE (page.launchAtLoginToggle.getToggleState());
    EXPECT_EQ (home.settingsFile().loadFileAsString(), before); // nothing of it lives in the settings
}

TEST_F (ConfigurationTabTest, LaunchAtLoginShowsWhatIsOnDisk)
{
    const auto entry = ko::StartupOnBoot::getEntryFile();
    entry.getParentDirectory().createDirectory();

    ASSERT_TRUE (entry.replaceWithText ("[Desktop Entry]\nType=Application\nExec=/bin/true\n"));
    EXPECT_TRUE (makeTab().launchAtLoginToggle.getToggleState()); // made by hand still counts

    // The file has to go first, because a directory cannot be created under a name that is in use.
    entry.deleteFile();
    ASSERT_TRUE (entry.createDirectory());
    EXPECT_FALSE (makeTab().launchAtLoginToggle.getToggleState()); // a folder of that name does not
}

TEST_F (ConfigurationTabTest, LaunchAtLoginThatCannotBeWrittenReadsOff)
{
    // A file where the autostart folder belongs: the entry cannot be created.
    const auto folder = ko::StartupOnBoot::getEntryFile().getParentDirectory();
    // Creates the level above the autostart folder, so that a plain file can be put in the
    // folder's place.
    folder.getParentDirectory().createDirectory();
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));

    auto& page = makeTab();
    click (page.launchAtLoginToggle);

    EXPECT_FALSE (ko::StartupOnBoot::isEnabled());
    // The click itself flips the toggle on. It reads off again because the handler takes the state
    // from disk after the failed write rather than trusting the click.
    EXPECT_FALSE (page.launchAtLoginToggle.getToggleState());
}

TEST_F (ConfigurationTabTest, WithoutSessionManagerTheSessionControlsAreInert)
{
    // Goes through the engine's own manager, which exists even though the tab gets null. The
    // stored key gives the reset button something it could wrongly remove.
    sessions().setSessionsParent (home.root().getChildFile ("Kept"));
    auto& page = makeTab (false, true);

    EXPECT_FALSE (page.autoSaveToggle.isEnabled());
    EXPECT_FALSE (page.intervalCombo.isEnabled());
    EXPECT_EQ (page.folderLabel.getText(), "(default)");

    // The two folder buttons are clicked for real: no prompt may open, and the stored folder must
    // survive the reset.
    click (page.changeFolderButton);
    click (page.resetFolderButton);
    EXPECT_TRUE (promptTitles.isEmpty());
    EXPECT_EQ (settingsOnDisk()->getValue ("sessionsFolder"), home.root().getChildFile ("Kept").getFullPathName());
}

TEST_F (ConfigurationTabTest, WithoutPropertiesOnlyLaunchAtLoginAndTapTogglesAct)
{
    // Shows that the meter toggles start from the flag, not from the settings, because this one
    // comes up on with no settings at hand.
    ko::MeterDisplay::pluginAvgFlag().store (true);
    auto& page = makeTab (true, false);

    // Id 0 means that nothing is selected. The warm-session toggle also reads off here, although
    // its default is on when settings are available.
    EXPECT_EQ (page.languageCombo.getSelectedId(), 0);
    EXPECT_EQ (page.scaleCombo.getSelectedId(), 1);
    EXPECT_FALSE (page.openLastSessionToggle.getToggleState());
    EXPECT_FALSE (page.warmSessionToggle.getToggleState());
    EXPECT_TRUE (page.pluginAvgToggle.getToggleState());

    page.languageCombo.setSelectedId (2, juce::sendNotificationSync);
    page.scaleCombo.setSelectedId (5, juce::sendNotificationSync);
    click (page.openLastSessionToggle);
    click (page.pluginAvgToggle);
    click (page.channelPeakToggle);

    EXPECT_TRUE (alerts.empty());
    // The text comes back untranslated, so Spanish was not installed despite the selection above.
    EXPECT_EQ (juce::translate ("Startup"), "Startup");
    EXPECT_EQ (juce::Desktop::getInstance().getGlobalScaleFactor(), 1.0f);
    // Without a place to store the choice, the click leaves the live flag alone too: plugin
    // average stays true and channel peak stays false.
    EXPECT_TRUE (ko::MeterDisplay::pluginAvgFlag().load());
    EXPECT_FALSE (ko::MeterDisplay::channelPeakFlag().load());
    for (const auto* key : { "uiLanguage", "uiScalePercent", "openLastSessionOnStartup", "showPluginAvgMeter",
                             "showChannelPeakMeter" })
        EXPECT_FALSE (settingsOnDisk()->containsKey (key)) << key;

    // These two controls need no settings file: one sets a process flag and the other writes the
    // autostart entry.
    click (page.bypassTapToggle);
    EXPECT_TRUE (ko::ButtonTapMode::bypassSingleTapFlag());
    click (page.launchAtLoginToggle);
    EXPECT_TRUE (ko::StartupOnBoot::isEnabled());
}

TEST_F (ConfigurationTabTest, RowsStackFromTheTopAndAShortTabSqueezesTheLastOnes)
{
    auto& page = makeTab();
    // Tall enough that each row gets its full height, so the bounds below show the plain layout. A
    // 16 px side margin leaves 900 - 32 = 868 for full-width rows. The first heading runs from 12
    // to 42, and after a 4 px gap the next row starts at 46.
    page.setSize (900, 4000);

    EXPECT_EQ (page.autoSaveHeading.getBounds(), juce::Rectangle<int> (16, 12, 868, 30));
    EXPECT_EQ (page.autoSaveToggle.getBounds(), juce::Rectangle<int> (16, 46, 280, 32));
    EXPECT_EQ (page.intervalCombo.getBounds(), juce::Rectangle<int> (416, 46, 110, 32));
    EXPECT_EQ (page.resetFolderButton.getBounds(), juce::Rectangle<int> (176, 344, 150, 32));
    EXPECT_EQ (page.languageCombo.getBounds(), juce::Rectangle<int> (176, 420, 160, 32));
    EXPECT_EQ (page.metersNote.getBounds(), juce::Rectangle<int> (16, 856, 868, 40));

    // Now there is too little room. Rows keep their height from the top down until the space runs
    // out, so the last ones shrink to 0. The limit of 488 is the height of 500 less a 12 px
    // margin.
    page.setSize (900, 500);
    EXPECT_EQ (page.metersNote.getHeight(), 0);
    EXPECT_EQ (page.channelPeakToggle.getHeight(), 0);
    EXPECT_LE (page.scaleHeading.getBottom(), 488);
}

//==============================================================================
// Performance page

class PerformancePanelTest : public ko::test::HomeTest
{
protected:
    // The panel keeps using the mode it is given by reference, so the mode is created first here
    // and destroyed last in TearDown.
    void SetUp() override
    {
        properties.setStorageParameters (ko::settingsOptions());
        mode = std::make_unique<PerformanceMode> (properties);
        panel = makePanel();
    }

    void TearDown() override
    {
        panel.reset();
        mode.reset();
    }

    // Leaves the panel in Config with its alerts captured. Unlike the tab fixture, it hands
    // ownership to the caller.
    std::unique_ptr<PerformanceModePanel> makePanel()
    {
        auto made = std::make_unique<PerformanceModePanel> (*mode);
        made->alertPresenter = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> answer)
        { alerts.push_back ({ options, std::move (answer) }); };
        made->setSize (700, 600);
        return made;
    }

    /** Badge, button states and the start of the explanation, as one line. */
    juce::String shown() const
    {
        // The colour prints as eight hex digits, alpha first. The 26 characters are exactly the
        // length of "[CONFIG] Config mode: full" and of "[LIVE] Live mode is active", so one
        // comparison covers badge, colour, both buttons and the text.
        return panel->badgeLabel.getText() + " " + panel->badgeLabel.findColour (juce::Label::textColourId).toString()
             + (panel->configButton.getToggleState() ? " config-on" : "")
             + (panel->liveButton.getToggleState() ? " live-on" : "") + " "
             + panel->explanationLabel.getText().substring (0, 26);
    }

    static constexpr const char* configShown = "CONFIG ff90ee90 config-on [CONFIG] Config mode: full";
    static constexpr const char* liveShown = "LIVE ffff2a2a live-on [LIVE] Live mode is active";

    juce::ApplicationProperties properties;
    std::unique_ptr<PerformanceMode> mode;
    std::unique_ptr<PerformanceModePanel> panel;
    std::vector<ShownAlert> alerts;
};

TEST_F (PerformancePanelTest, StartsInConfigAndExplainsBothModes)
{
    EXPECT_EQ (shown(), configShown);

    const auto text = panel->explanationLabel.getText();
    // The panel starts in Config, yet the text describes both modes. The checks include line
    // breaks and indentation, so they also pin the order of the sections.
    EXPECT_TRUE (text.contains ("\n\nConfig mode - full editing:\n  - Plugin add / remove"));
    EXPECT_TRUE (text.contains ("  - Auto-save: ALLOWED\n\nLive mode - lockdown for performance:\n"));
    EXPECT_TRUE (text.contains ("  - Audio device / sample-rate: LOCKED  (buffer size stays changeable)\n"));
    EXPECT_TRUE (text.endsWith ("channel bypass: FULLY AVAILABLE"));
}

TEST_F (PerformancePanelTest, LiveNeedsConfirmationAndCancelRestoresTheButtons)
{
    click (panel->liveButton);

    ASSERT_EQ (alerts.size(), 1u);
    const auto& options = alerts[0].options;
    EXPECT_EQ (options.getTitle(), "Switch to Live Mode?");
    EXPECT_EQ (options.getIconType(), juce::MessageBoxIconType::WarningIcon);
    ASSERT_EQ (options.getNumButtons(), 2);
    // Button 0 is the confirming one, but it is reported as answer 1, and Cancel as 0.
    EXPECT_EQ (options.getButtonText (0), "Enter Live Mode");
    EXPECT_EQ (options.getButtonText (1), "Cancel");
    EXPECT_TRUE (options.getMessage().endsWith ("\n\nContinue?"));

    // Until answered, the click's own toggle shows.
    EXPECT_TRUE (panel->liveButton.getToggleState());
    EXPECT_FALSE (panel->configButton.getToggleState());

    // Cancelling leaves the mode unchanged, so no mode notification comes to correct the buttons.
    // The answer handler has to reset them itself, and the check runs without pumping.
    alerts[0].answer (0);
    EXPECT_EQ (mode->getMode(), PerformanceMode::Config);
    EXPECT_EQ (shown(), configShown);
}

TEST_F (PerformancePanelTest, ConfirmedLiveAndImmediateReturnToConfig)
{
    click (panel->liveButton);
    ASSERT_EQ (alerts.size(), 1u);
    alerts[0].answer (1);
    EXPECT_EQ (mode->getMode(), PerformanceMode::Live);

    // The mode changes as soon as the answer is given, but the panel may learn of it through a
    // later message, so the test waits up to two seconds for the badge.
    ko::test::pumpUntil ([this] { return panel->badgeLabel.getText() == "LIVE"; }, 2000);
    EXPECT_EQ (shown(), liveShown);

    click (panel->configButton);
    EXPECT_EQ (alerts.size(), 1u); // no question on the way back
    EXPECT_EQ (mode->getMode(), PerformanceMode::Config);
    ko::test::pumpUntil ([this] { return panel->badgeLabel.getText() == "CONFIG"; }, 2000);
    EXPECT_EQ (shown(), configShown);
}

TEST_F (PerformancePanelTest, ClickingTheCurrentModeDoesNothing)
{
    click (panel->configButton);
    EXPECT_EQ (shown(), configShown);

    // Changes the mode directly, past the confirmation, and pumps so that the panel shows Live
    // before its Live button is clicked.
    mode->setMode (PerformanceMode::Live);
    ko::test::pumpMessagesFor (30);
    click (panel->liveButton);

    EXPECT_TRUE (alerts.empty());
    EXPECT_EQ (mode->getMode(), PerformanceMode::Live);
    EXPECT_EQ (shown(), liveShown);
}

TEST_F (PerformancePanelTest, FollowsChangesMadeElsewhereAndStopsListeningWhenGone)
{
    mode->setMode (PerformanceMode::Live);
    EXPECT_TRUE (ko::test::pumpUntil ([this] { return panel->badgeLabel.getText() == "LIVE"; }, 2000));
    EXPECT_EQ (shown(), liveShown);

    panel.reset();
    mode->setMode (PerformanceMode::Config); // must not reach the destroyed panel
    // Gives a notification that is still queued the chance to arrive, so a listener left behind
    // would show up within this test.
    ko::test::pumpMessagesFor (30);
}

TEST_F (PerformancePanelTest, AnswerAfterThePanelClosedLeavesTheMode)
{
    click (panel->liveButton);
    ASSERT_EQ (alerts.size(), 1u);

    // The panel closes while the question is still open. Even the confirming answer must then have
    // no effect, so Live cannot start from a page that is gone.
    panel.reset();
    alerts[0].answer (1);
    ko::test::pumpMessagesFor (20);

    EXPECT_EQ (mode->getMode(), PerformanceMode::Config);
}

TEST_F (PerformancePanelTest, PaintsTheDarkBackgroundAndARedBadgeInLive)
{
    auto redPixelsInBadge = [this]
    {
        // At scale 1 one image pixel is one panel pixel, so the badge's bounds can serve directly
        // as image coordinates. Each call also checks the background near the corner, and so
        // covers both modes.
        const auto image = panel->createComponentSnapshot (panel->getLocalBounds(), true, 1.0f);
        EXPECT_EQ (image.getPixelAt (2, 2), juce::Colour (0xFF1E1E2E));

        int red = 0;
        const auto badge = panel->badgeLabel.getBounds();
        for (int y = badge.getY(); y < badge.getBottom(); ++y)
            for (int x = badge.getX(); x < badge.getRight(); ++x)
                if (const auto c = image.getPixelAt (x, y); c.getRed() > 200 && c.getGreen() < 90)
                    ++red;
        return red;
    };

    EXPECT_EQ (redPixelsInBadge(), 0);

    mode->setMode (PerformanceMode::Live);
    ko::test::pumpMessagesFor (30);
    // Asks for more than 20 pixels rather than an exact number, because the count depends on how
    // the font is drawn.
    EXPECT_GT (redPixelsInBadge(), 20);
}

TEST_F (PerformancePanelTest, SpanishExplanationKeepsTheUntranslatedPrefix)
{
    ko::Localization::installLanguage (ko::Localization::Language::Spanish);
    // The argument is false for the Config text. English is installed again right after the call,
    // before the checks, because this fixture's TearDown does not restore the language.
    const auto text = PerformanceModePanel::explanationFor (false);
    ko::Localization::installLanguage (ko::Localization::Language::English);

    EXPECT_TRUE (text.startsWith (juce::String::fromUTF8 ("[CONFIG] Modo Config: la edición"))) << text;
    EXPECT_TRUE (text.contains (juce::String::fromUTF8 ("\n\nModo Config - edición completa:\n")));
}
} // namespace
