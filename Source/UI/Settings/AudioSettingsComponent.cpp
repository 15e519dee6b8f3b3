/*
 * Builds the pages once, in the constructor, hands them the engine objects they need and puts them
 * into the tab bar, three of them inside a ScrollPanel. The unique_ptrs own the pages while the
 * tabs and viewports only point at them, so the destructor detaches the pages before the members
 * go. A tab change comes back through changeListenerCallback to resized, which decides whether the
 * Help strip is shown.
 */
#include "UI/Settings/AudioSettingsComponent.h"

#include "Catalogue/PluginScanManager.h"
#include "Live/PerformanceMode.h"
#include "Live/WatchdogConfig.h"
#include "UI/Plugins/PluginManagerComponent.h"
#include "UI/Settings/DeviceTab.h"
#include "UI/Settings/DiagnosticsTab.h"
#include "UI/Settings/MidiDevicesTab.h"
#include "UI/Settings/MidiLearnTab.h"
#include "UI/Settings/PerformanceModePanel.h"
#include "UI/Settings/StabilityTab.h"

namespace ko
{
namespace
{
const juce::Colour tabColour (0xFF1E1E2E);

// A function that calls the given one only when it is set.
std::function<void()> callIfSet (std::function<void()> f)
{
    // Calling an empty std::function throws; the wrapper lets its receiver call without checking
    // first.
    return [f = std::move (f)]
    {
        if (f)
            f();
    };
}
} // namespace

//==============================================================================
AudioSettingsComponent::ScrollPanel::ScrollPanel()
{
    viewport.setScrollBarsShown (true, false, false, false);
    addAndMakeVisible (viewport);
}

// Finds the height the page needs, then gives it at least the panel's height and, when it has to
// scroll, a width reduced by the scroll bar. With the lowest row ending at 700, needed is 714: a
// panel of 800 by 600 makes the page 714 high and narrower by the bar, while one of 800 by 900
// makes it the full 800 by 900.
void AudioSettingsComponent::ScrollPanel::resized()
{
    viewport.setBounds (getLocalBounds());
    auto* page = viewport.getViewedComponent();
    if (page == nullptr)
        return;

    int needed = 0;
    if (minimumHeight)
    {
        needed = minimumHeight();
    }
    else
    {
        // Let the page lay out every row, then size it to what its rows need.
        page->setBounds (page->getX(), page->getY(), viewport.getWidth(), 4000);
        for (auto* child : page->getChildren())
            needed = juce::jmax (needed, child->getBottom());
        needed += 14;
    }

    int width = viewport.getWidth();
    if (viewport.getHeight() < needed)
        width -= viewport.getScrollBarThickness();
    // The page keeps its own position because a viewport scrolls by moving its page; setting 0
    // would jump back to the top.
    page->setBounds (page->getX(), page->getY(), width, juce::jmax (needed, viewport.getHeight()));
}

AudioSettingsComponent::MidiParentTab::MidiParentTab()
{
    tabs.setTabBarDepth (28);
    tabs.setOutline (0);
    addAndMakeVisible (tabs);
}

void AudioSettingsComponent::MidiParentTab::resized()
{
    tabs.setBounds (getLocalBounds());
}

//==============================================================================
AudioSettingsComponent::AudioSettingsComponent (juce::AudioDeviceManager& deviceManager, WatchdogConfig* watchdog,
                                                SessionManager* sessionManager, juce::ApplicationProperties* props,
                                                MidiLearnManager* midiLearn, RackEngine* rack,
                                                SnapshotManager* /*snapshots: no tab uses them*/,
                                                PerformanceMode* performanceMode, PluginScanManager* scanManager,
                                                std::function<void()> onPreferencesChanged,
                                                std::function<void()> onHelp)
{
    // Checked in debug builds only, though several of these are dereferenced below. sessionManager
    // is left out of the check and reaches the Configuration page as given.
    jassert (watchdog != nullptr && props != nullptr && midiLearn != nullptr && rack != nullptr
             && performanceMode != nullptr && scanManager != nullptr);

    deviceTab = std::make_unique<DeviceTab> (deviceManager, props, callIfSet (onPreferencesChanged), rack,
                                             performanceMode);
    stabilityTab
        = std::make_unique<StabilityTab> (watchdog, sessionManager, props, scanManager, onPreferencesChanged);
    // With false the viewport does not delete the page, which stabilityTab owns. The other pages
    // are handed over on the same terms.
    stabilityScroll.viewport.setViewedComponent (stabilityTab.get(), false);
    stabilityScroll.setVisible (true);

    helpButton.setButtonText (juce::translate ("Help"));
    tabs.setTabBarDepth (32);

    performancePanel = std::make_unique<PerformanceModePanel> (*performanceMode);
    tabs.addTab (juce::translate ("Performance"), tabColour, performancePanel.get(), false);

    deviceScroll.viewport.setViewedComponent (deviceTab.get(), false);
    deviceScroll.minimumHeight = [] { return DeviceTab::minimumHeight; };
    tabs.addTab (juce::translate ("Audio"), tabColour, &deviceScroll, false);

    // The Live-mode locks are taken once, from the mode at the moment the window opens.
    const bool live = performanceMode->isLive();
    if (live)
        deviceTab->lockForLiveMode();

    tabs.addTab (juce::translate ("Configuration"), tabColour, &stabilityScroll, false);
    if (live)
        stabilityTab->setEnabled (false); // the scroll bar still works

    wirePluginManager (deviceManager, watchdog, props, *scanManager, onPreferencesChanged, onHelp, live);
    pluginsScroll.viewport.setViewedComponent (pluginManager.get(), false);
    // The height is asked for at each layout because the page's need can change. When it does, the
    // panel's own bounds stay the same, so the callback has to run resized itself.
    pluginsScroll.minimumHeight = [pm = pluginManager.get()] { return pm->getMinimumHeight(); };
    pluginManager->onMinimumHeightChanged = [this] { pluginsScroll.resized(); };
    tabs.addTab (juce::translate ("Plugins"), tabColour, &pluginsScroll, false);

    midiTab = std::make_unique<MidiParentTab>();
    midiDevicesTab = std::make_unique<MidiDevicesTab> (deviceManager);
    midiTab->tabs.addTab (juce::translate ("MIDI Devices"), tabColour, midiDevicesTab.get(), false);
    midiLearnTab = std::make_unique<MidiLearnTab> (*midiLearn, *rack);
    midiTab->tabs.addTab (juce::translate ("MIDI Control"), tabColour, midiLearnTab.get(), false);
    tabs.addTab (juce::translate ("MIDI"), tabColour, midiTab.get(), false);

    diagnosticsTab = std::make_unique<DiagnosticsTab> (deviceManager, *rack);
    tabs.addTab (juce::translate ("Diagnostics"), tabColour, diagnosticsTab.get(), false);

    tabs.setOutline (0);
    addAndMakeVisible (tabs);
    tabs.getTabbedButtonBar().addChangeListener (this);
    tabs.setCurrentTabIndex (0);

    helpButton.setTooltip (juce::translate ("Open the help window."));
    helpButton.onClick = callIfSet (onHelp);
    addAndMakeVisible (helpButton);

    // Comes last because it runs resized, which places the tabs and the Help button.
    setSize (1020, 880);
}

AudioSettingsComponent::~AudioSettingsComponent()
{
    // The listener goes first so that clearing the tabs cannot lead back into resized. Members are
    // destroyed in reverse order and tabs is declared first, so without the clearing every page
    // would be gone before it.
    tabs.getTabbedButtonBar().removeChangeListener (this);
    // The tab bar refers to the pages; take them off it before they go.
    midiTab->tabs.clearTabs();
    tabs.clearTabs();
    for (auto* panel : { &stabilityScroll, &deviceScroll, &pluginsScroll })
        panel->viewport.setViewedComponent (nullptr, false);
}

// Sets the plugin page up before the constructor puts it into its scroll panel. Showing or hiding
// a button does not lay the page out again, hence the direct calls to pm.resized.
void AudioSettingsComponent::wirePluginManager (juce::AudioDeviceManager& deviceManager, WatchdogConfig* watchdog,
                                                juce::ApplicationProperties* props, PluginScanManager& scanManager,
                                                const std::function<void()>& onPreferencesChanged,
                                                const std::function<void()>& onHelp, bool live)
{
    pluginManager = std::make_unique<PluginManagerComponent> (scanManager);
    auto& pm = *pluginManager;
    pm.closeButton.setVisible (false);
    pm.resized();

    pm.setSecondaryDisplayPreference (props, onPreferencesChanged);

    pm.watchdogConfig = watchdog;
    // Shows the current setting without a notification, so that opening the window does not count
    // as a change of the toggle.
    if (watchdog != nullptr)
        pm.nanInfToggle.setToggleState (watchdog->nanInfDetection.load(), juce::dontSendNotification);

    auto* dm = &deviceManager;
    // Each value falls back on its own: a device reporting 44100 Hz and a size of 0 gives 44100
    // and 256, and no device at all gives 48000 and 256.
    pm.measureConfigProvider = [dm]
    {
        PluginManagerComponent::MeasureConfig config { 48000.0, 256 };
        if (auto* device = dm->getCurrentAudioDevice())
        {
            const double rate = device->getCurrentSampleRate();
            const int size = device->getCurrentBufferSizeSamples();
            config.sampleRate = rate > 0.0 ? rate : 48000.0;
            config.blockSize = size > 0 ? size : 256;
        }
        return config;
    };

    // Probes read the device as they start, so the provider stays valid after the window
    // closes; the next window replaces it.
    scanManager.setProbeConfigProvider (
        [dm]
        {
            PluginScanManager::ProbeConfig config;
            if (auto* device = dm->getCurrentAudioDevice())
            {
                const double rate = device->getCurrentSampleRate();
                // Unlike the provider above, no usual value is put in: a rate or size that is not
                // positive is passed on as 0. The cast drops any fraction, so 44100.5 becomes
                // 44100.
                config.sampleRate = (double) (int) (rate > 0.0 ? rate : 0.0);
                config.blockSize = juce::jmax (0, device->getCurrentBufferSizeSamples());
            }
            return config;
        });

    if (live)
    {
        pm.locked = true;
        for (auto* c : std::initializer_list<juce::Component*> { &pm.scanAllButton, &pm.resetScanButton,
                                                                 &pm.removeMissingButton, &pm.foldersButton,
                                                                 &pm.diagnoseButton, &pm.validateButton,
                                                                 &pm.secondaryDisplayToggle })
            c->setEnabled (false);
        pm.updateMoveButtonsEnabled();
    }

    pm.helpCallback = onHelp;
    pm.helpButton.setVisible (static_cast<bool> (onHelp));
    pm.resized();
}

//==============================================================================
bool AudioSettingsComponent::showTab (const juce::String& translatedName)
{
    // The tab names were translated when the tabs were added, so the caller's text must match one
    // exactly. An unknown name gives -1 and leaves the current tab alone.
    const auto names = tabs.getTabNames();
    const int index = names.indexOf (translatedName);
    if (index < 0)
        return false;
    tabs.setCurrentTabIndex (index);
    return true;
}

void AudioSettingsComponent::paint (juce::Graphics& g)
{
    g.fillAll (tabColour);
}

// The Plugins page has a help button of its own and takes the whole area; elsewhere a strip of up
// to 50 px is kept at the bottom. At 1020 by 880 the button sits at y 838, 110 wide and 34 high,
// and the tabs get 830 px. The jmin and jmax calls keep sizes from going negative in a tiny
// window: below 50 px of height the strip takes it all.
void AudioSettingsComponent::resized()
{
    const bool onPlugins = tabs.getCurrentTabName() == juce::translate ("Plugins");
    if (onPlugins)
    {
        helpButton.setVisible (false);
        tabs.setBounds (getLocalBounds());
        return;
    }

    helpButton.setVisible (true);
    const int strip = juce::jmin (getHeight(), 50);
    helpButton.setBounds (10, getHeight() - strip + 8, juce::jmin (juce::jmax (getWidth() - 20, 0), 110),
                          juce::jmax (strip - 16, 0));
    tabs.setBounds (0, 0, getWidth(), getHeight() - strip);
}

// The tab bar is the one broadcaster listened to here. A new tab does not change this component's
// size, so nothing else would run resized.
void AudioSettingsComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    resized();
}
} // namespace ko
