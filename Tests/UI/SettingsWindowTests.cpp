/*
 * Drives the settings window through free functions: toggle() opens or closes it, and
 * openOnPluginsTab() opens it or brings that tab forward. The window belongs to that namespace and
 * not to the fixture, so TearDown closes it before the engine behind its content is destroyed.
 * Help, preference and refusal callbacks count or collect their calls in the fixture. An engine is
 * made by the tests that need one; without it, opening is refused.
 */
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Catalogue/PluginScanManager.h"
#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Live/PerformanceMode.h"
#include "Support/HomeTest.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "UI/Main/MainCommands.h"
#include "UI/Plugins/PluginManagerComponent.h"
#include "UI/Settings/AudioSettingsComponent.h"
#include "UI/Settings/DeviceTab.h"
#include "UI/Settings/SettingsWindow.h"
#include "UI/Settings/StabilityTab.h"

#include <memory>

namespace
{
namespace sw = ko::SettingsWindow;
using R = juce::Rectangle<int>;

//==============================================================================
// The window opened the way the main window opens it, on a real engine without a device.
class SettingsWindowTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        ko::test::tolerateXErrors();
        properties.setStorageParameters (ko::settingsOptions());
    }

    void TearDown() override
    {
        // The callbacks given to the window capture this fixture, so the window must be gone
        // before the fixture is.
        sw::close();
        if (engine != nullptr)
            engine->rackEngine.clearAllChannels();
        engine.reset();
    }

    // Separate from SetUp, so that a test can leave the engine out and open() then passes null.
    void makeEngine() { engine = std::make_unique<ko::AudioEngine> (properties, false); }

    void open()
    {
        // Called while the window is open, this closes it, so a test reopens the window by calling
        // it twice.
        sw::toggle (engine.get(), [this] { ++preferenceCalls; }, [this] { ++helpCalls; },
                    [this] (const juce::MessageBoxOptions& o) { refusals.add (o.getMessage()); });
    }

    juce::String savedBounds() { return properties.getUserSettings()->getValue ("settingsWindowBounds"); }

    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    int preferenceCalls = 0, helpCalls = 0;
    juce::StringArray refusals;
};

TEST_F (SettingsWindowTest, TheButtonOpensSixTabsAndClosesThemAgainSavingTheBounds)
{
    makeEngine();
    open();
    ASSERT_TRUE (sw::isOpen());
    auto* content = sw::content();
    ASSERT_NE (content, nullptr);
    EXPECT_EQ (sw::window()->getName(), "Corradine Stagebay - Audio & Stability Settings");
    EXPECT_EQ (content->tabs.getTabNames(),
               juce::StringArray ({ "Performance", "Audio", "Configuration", "Plugins", "MIDI", "Diagnostics" }));
    EXPECT_EQ (content->midiTab->tabs.getTabNames(), juce::StringArray ({ "MIDI Devices", "MIDI Control" }));
    EXPECT_EQ (content->tabs.getCurrentTabIndex(), 0);
    // No bounds are stored in the test's home yet, hence the default width.
    EXPECT_EQ (sw::window()->getWidth(), ko::settingsWindowDefaultWidth);

    // Each tab shows; the Help button leaves room to the plugin manager's own.
    for (int i = 0; i < content->tabs.getNumTabs(); ++i)
    {
        content->tabs.setCurrentTabIndex (i);
        ko::test::pumpMessagesFor (20);
        EXPECT_TRUE (content->tabs.getCurrentContentComponent()->isShowing()) << i;
        const bool plugins = content->tabs.getCurrentTabName() == "Plugins";
        EXPECT_EQ (content->helpButton.isVisible(), ! plugins) << i;
        // The Help button takes 50 pixels of the height. On Plugins the tabs get them back,
        // because the plugin manager has a Help button of its own.
        EXPECT_EQ (content->tabs.getHeight(), plugins ? content->getHeight() : content->getHeight() - 50) << i;
    }
    // The loop ended on Diagnostics, where this button is visible. triggerClick() posts the click,
    // so the count changes only after pumping.
    content->helpButton.triggerClick();
    ko::test::pumpMessagesFor (20);
    EXPECT_EQ (helpCalls, 1);
    content->pluginManager->helpButton.triggerClick();
    ko::test::pumpMessagesFor (20);
    EXPECT_EQ (helpCalls, 2);

    // Moving writes the bounds at once; the second click closes and writes them too.
    sw::window()->setBounds (120, 90, 1100, 900);
    EXPECT_EQ (R::fromString (savedBounds()), R (120, 90, 1100, 900));
    // Closing destroys the content, so the content pointer taken above must not be used from here
    // on.
    open();
    EXPECT_FALSE (sw::isOpen());
    EXPECT_EQ (sw::content(), nullptr);

    // The next window opens where the last one was, with fresh content.
    open();
    ASSERT_TRUE (sw::isOpen());
    EXPECT_EQ (sw::window()->getBounds(), R (120, 90, 1100, 900));
}

TEST_F (SettingsWindowTest, PluginsTabIsWiredToTheEngineAndTheManagerOpensOnIt)
{
    makeEngine();
    sw::openOnPluginsTab (engine.get(), {}, {}, {});
    ASSERT_TRUE (sw::isOpen());
    auto* content = sw::content();
    EXPECT_EQ (content->tabs.getCurrentTabName(), "Plugins");
    auto& pm = *content->pluginManager;
    EXPECT_FALSE (pm.closeButton.isVisible());
    EXPECT_FALSE (pm.helpButton.isVisible()); // no help function given
    // The same address: the manager works on the engine's own configuration, not on a copy.
    EXPECT_EQ (pm.watchdogConfig, &engine->watchdogConfig);

    // No device: measuring at 48000 Hz / 256, probing at 0 / 0.
    const auto measure = pm.measureConfigProvider();
    EXPECT_EQ (measure.sampleRate, 48000.0);
    EXPECT_EQ (measure.blockSize, 256);
    const auto probe = engine->scanManager.getProbeConfig();
    EXPECT_EQ (probe.sampleRate, 0.0);
    EXPECT_EQ (probe.blockSize, 0);

    // Asking again never closes it.
    content->tabs.setCurrentTabIndex (0);
    // Another tab was selected first, so this call has to switch back to Plugins as well as keep
    // the window open.
    sw::openOnPluginsTab (engine.get(), {}, {}, {});
    EXPECT_TRUE (sw::isOpen());
    EXPECT_EQ (sw::content()->tabs.getCurrentTabName(), "Plugins");
}

TEST_F (SettingsWindowTest, OpenedInLiveModeLocksWhatLiveModeForbidsUntilReopened)
{
    makeEngine();
    // Set before opening, because the locks are applied when the window is built and do not follow
    // a later mode change.
    engine->performanceMode.setMode (ko::PerformanceMode::Live);
    open();
    auto* content = sw::content();
    ASSERT_NE (content, nullptr);
    auto& chooser = content->deviceTab->chooser;
    EXPECT_TRUE (chooser.deviceChoiceLocked);
    EXPECT_FALSE (chooser.deviceCombo.isEnabled());
    EXPECT_FALSE (chooser.sampleRateCombo.isEnabled());
    EXPECT_FALSE (content->stabilityTab->isEnabled());
    // The lock sits on the page and not on its scroll container, so a locked page can still be
    // scrolled.
    EXPECT_TRUE (content->stabilityScroll.isEnabled());
    auto& pm = *content->pluginManager;
    EXPECT_TRUE (pm.locked);
    for (auto* c : std::initializer_list<juce::Component*> { &pm.scanAllButton, &pm.resetScanButton,
                                                             &pm.removeMissingButton, &pm.foldersButton,
                                                             &pm.diagnoseButton, &pm.validateButton,
                                                             &pm.secondaryDisplayToggle, &pm.addToMyListButton })
        EXPECT_FALSE (c->isEnabled()) << c->getName();
    EXPECT_TRUE (pm.nanInfToggle.isEnabled());

    // Back to Config: the open window stays locked; the next one is not.
    engine->performanceMode.setMode (ko::PerformanceMode::Config);
    EXPECT_TRUE (pm.locked);
    // The first call closes the locked window, the second builds a new one from the mode as it is
    // now.
    open();
    open();
    EXPECT_FALSE (sw::content()->pluginManager->locked);
    EXPECT_TRUE (sw::content()->stabilityTab->isEnabled());
}

TEST_F (SettingsWindowTest, WithoutAnEngineNothingOpensAndTheUserIsTold)
{
    ko::test::LogCapture log;
    open();
    EXPECT_FALSE (sw::isOpen());
    ASSERT_EQ (refusals.size(), 1);
    EXPECT_TRUE (refusals[0].contains ("audio engine did not start"));
    EXPECT_TRUE (log.contains ("Settings window: not opened, the audio engine did not start"));
}

TEST_F (SettingsWindowTest, ConfigurationPageScrollsVerticallyOnly)
{
    makeEngine();
    open();
    auto* content = sw::content();
    // Index 2 is Configuration in the tab order checked in the first test.
    content->tabs.setCurrentTabIndex (2);
    auto& scroll = content->stabilityScroll;
    scroll.setSize (900, 200);
    auto& page = *content->stabilityTab;
    EXPECT_GT (page.getHeight(), 200);
    // At a height of 200 the page is taller than its view, so a vertical bar appears. The page
    // gives up that bar's width, which keeps a horizontal bar from being needed.
    EXPECT_EQ (page.getWidth(), 900 - scroll.viewport.getScrollBarThickness());
    EXPECT_FALSE (scroll.viewport.isHorizontalScrollBarShown());

    // Now the page fits: the bar goes, the full width of 900 comes back and the page is stretched
    // to the height.
    scroll.setSize (900, 3000);
    EXPECT_EQ (page.getWidth(), 900);
    EXPECT_EQ (page.getHeight(), 3000);
}
} // namespace
