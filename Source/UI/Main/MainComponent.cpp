/*
 * Builds the main window's toolbar, lays it out above the rack view and ties both to the audio
 * engine. The constructor sets up the alert presenter, toolbar, rack view and ALT button, then
 * installs the engine hooks, registers as a listener, starts the timer and finally sets the size,
 * which runs the first layout. The engine outlives this component, so the destructor takes back
 * the listeners, and hooks left in the engine hold weak references. Alerts from the toolbar and
 * from the rack meet in showAlert, where one presenter can be replaced for both.
 */
#include "UI/Main/MainComponent.h"

#include "Engine/AudioEngine.h"
#include "Rack/ChannelGraph.h"
#include "UI/Main/UIState.h"
#include "UI/Settings/SettingsWindow.h"

#include <cmath>

namespace ko
{
namespace
{
constexpr std::uint32_t background = 0xff1e1e2e;

// The English text is also the key juce::translate looks up, so changing a word here loses its
// translation until the translation's key is changed too.
const char* cpuTooltip()
{
    return "Audio thread CPU usage measured per processBlock.\n'CPU' = exponential average. 'pk' = worst block of "
           "the last quarter-second.\nAnything at or above 100 % means the host is missing its deadline (= dropouts).";
}
} // namespace

MainComponent::MainComponent (AudioEngine& engineToUse)
    : engine (engineToUse),
      rack (engineToUse.rackEngine),
      rackView (engineToUse.rackEngine, engineToUse.scanManager, pluginWindows, engineToUse.deviceManager)
{
    // Set before the toolbar and the rack hooks exist, because showAlert drops an alert while the
    // presenter is empty.
    alertPresenter = asyncAlertPresenter();
    buildToolbar();

    // The rack shows the channel strips; the view's own alerts and its strips' go through
    // the same presenter as the toolbar's.
    rackView.alertPresenter = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> callback)
    { showAlert (options, std::move (callback)); };
    rackView.onAddMono = [this] { addChannel (RackChannel::mono); };
    rackView.onAddStereo = [this] { addChannel (RackChannel::stereo); };
    rackView.onRemoveLast = [this] { onRemoveClicked(); };
    rackView.onRebuilt = [this] { refreshAbPathButton(); };
    addAndMakeVisible (rackView);

    // Above the rack view: the ALT button sits in the view's bottom-left corner.
    altButton.setButtonText ("ALT");
    altButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff3a3a4a));
    altButton.setTooltip (juce::translate ("Copy mode for touch: HOLD this while dragging a plugin (or a channel's "
                                           "Inserts) to COPY it to the target instead of moving it - the same as "
                                           "holding the Alt key. Release to stop."));
    // JUCE also reports hover changes here. Moving from normal to hovered leaves latched at false,
    // equal to the flag, so the early return skips the recolouring; only a press or a release gets
    // past it.
    altButton.onStateChange = [this]
    {
        const bool latched = altButton.getState() == juce::Button::buttonDown;

        if (latched == TouchModifiers::altLatch())
            return;

        // altLatch returns a reference, so this writes the shared flag itself, the same one the
        // comparison above reads.
        TouchModifiers::altLatch() = latched;
        altButton.setColour (juce::TextButton::buttonColourId, juce::Colour (latched ? 0xffd08a2a : 0xff3a3a4a));
        altButton.setColour (juce::TextButton::textColourOffId, latched ? juce::Colours::black : juce::Colours::white);
    };
    addAndMakeVisible (altButton);

    abPathButton.onClick = [this] { switchAbPath(); };
    addAndMakeVisible (abPathButton);
    refreshAbPathButton();

    setWantsKeyboardFocus (true);
    addKeyListener (this);
    installEngineHooks();

    // Change broadcasters keep plain listener pointers, so registrations with the engine's objects
    // need a matching removal in the destructor. The one for performanceMode is made in
    // buildToolbar.
    engine.sessionManager.addChangeListener (this);
    refreshSessionLabel();
    engine.deviceManager.addChangeListener (this);

    startTimer (timerPeriodMs);

    rebuildRackUI();
    applyLivePreferences();
    engine.scanManager.warmIncludedPluginFileCache();

    // The size comes last because it calls resized at once, which measures the logo text, asks
    // whether the badge is visible and reads the ALT button's place from the rack view.
    setSize (1400, 1000);
}

MainComponent::~MainComponent()
{
    // The update check started here must not outlive the host: see stopPendingChecks.
    if (! UpdateChecker::stopPendingChecks (2000))
        juce::Logger::writeToLog ("[WARN] Update check still running at quit");

    // The settings window is built on the engine this window shows: it closes with it.
    SettingsWindow::close();

    // The node-removed hook holds this component itself: it goes first.
    rack.onNodeRemoved = nullptr;

    // Removed while this object is still whole: a change message arriving later would reach a
    // destroyed listener.
    engine.deviceManager.removeChangeListener (this);
    engine.sessionManager.removeChangeListener (this);
    engine.performanceMode.removeChangeListener (this);
    stopTimer();
    versionPulse.stopTimer();
    removeKeyListener (this);

    // Closed here rather than by member destruction, because hostBoundsProvider reads rackView,
    // which still stands at this point.
    pluginWindows.closeAll();
    channelPad.reset();
    closePluginBrowser();
    // The view is destroyed after this body ends; a rebuild reported on the way would call into a
    // component already being taken apart.
    rackView.onRebuilt = nullptr;
}

//==============================================================================
void MainComponent::buildToolbar()
{
    logoLabel.setText (juce::translate ("Ko Stagebay"), juce::dontSendNotification);
    logoLabel.setFont (juce::Font (17.0f, juce::Font::bold));
    logoLabel.setJustificationType (juce::Justification::centredLeft);
    logoLabel.setMinimumHorizontalScale (0.6f);
    logoLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    logoLabel.setTooltip (juce::translate ("Open the KO Stagebay website"));
    logoLabel.setMouseCursor (juce::MouseCursor::PointingHandCursor);
    addAndMakeVisible (logoLabel);

    versionLabel.setText (installedVersion, juce::dontSendNotification);
    versionLabel.setFont (juce::Font (10.0f, juce::Font::plain));
    versionLabel.setJustificationType (juce::Justification::topLeft);
    // resized gives this label a strip of at most 12 pixels, so a label's default border would
    // take room the 10 pixel font needs.
    versionLabel.setBorderSize ({ 0, 0, 0, 0 });
    versionLabel.setColour (juce::Label::textColourId, juce::Colour (0xff8a8a8a));
    versionLabel.setTooltip (juce::translate ("Installed version"));
    addAndMakeVisible (versionLabel);

    // The answer comes later than this call, so the lambda holds a weak reference and does nothing
    // if the window has gone or no newer version was found.
    UpdateChecker::checkAsync (installedVersion,
                               [self = juce::WeakReference<MainComponent> (this)] (UpdateInfo info)
                               {
                                   if (self != nullptr && info.available)
                                       self->showUpdateAvailable (info.latestVersion, info.downloadUrl);
                               });

    liveBadge.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    liveBadge.setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    liveBadge.onClick = [this] { toggleModeFromBadge(); };
    // Added without being shown; resized reserves room for the badge only while it is visible.
    addChildComponent (liveBadge);
    engine.performanceMode.addChangeListener (this);
    refreshLiveBadge();
    applyLockableControlState();

    sessionLabel.setFont (juce::Font (17.0f, juce::Font::bold));
    sessionLabel.setJustificationType (juce::Justification::centredLeft);
    sessionLabel.setMinimumHorizontalScale (0.7f);
    sessionLabel.setColour (juce::Label::textColourId, juce::Colours::lightgrey);
    sessionLabel.setTooltip (juce::translate ("Click to open the session menu (New / Open / Save / Close)."));
    addAndMakeVisible (sessionLabel);

    cpuLabel.setFont (juce::Font (13.0f, juce::Font::bold));
    cpuLabel.setJustificationType (juce::Justification::centredRight);
    cpuLabel.setColour (juce::Label::textColourId, juce::Colour (0xff4a90d9));
    cpuLabel.setTooltip (juce::translate (cpuTooltip()));
    addAndMakeVisible (cpuLabel);
    cpuBar.setTooltip (juce::translate (cpuTooltip()));
    addAndMakeVisible (cpuBar);

    dropsLabel.setText ("DROPS 0", juce::dontSendNotification);
    dropsLabel.setFont (juce::Font (13.0f, juce::Font::bold));
    dropsLabel.setJustificationType (juce::Justification::centred);
    dropsLabel.setBorderSize ({ 2, 6, 2, 6 });
    dropsLabel.setColour (juce::Label::backgroundColourId, juce::Colour (0xff20202c));
    dropsLabel.setColour (juce::Label::textColourId, juce::Colours::grey);
    // Translation comes first and the driver name second, so the lookup key keeps its <driver>
    // placeholder and one translation serves any driver.
    dropsLabel.setTooltip (
        driverWording (juce::translate ("No audio dropouts since launch. Reported by the <driver> driver.")));
    addAndMakeVisible (dropsLabel);

    bypassAllButton.setButtonText (juce::translate ("Bypass\nAll"));
    // Fixes the font height at 13.7. By the look-and-feel's rule for two-line texts a 36 pixel
    // button would get 0.36 * 36 = 12.96.
    bypassAllButton.getProperties().set ("koFontPt", 13.7);
    bypassAllButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xffd08a1e));
    bypassAllButton.setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    bypassAllButton.setTooltip (juce::translate (
        "Bypass every channel (dry signal). Click again to restore each channel's bypass state."));
    // JUCE flips the toggle state before onClick runs, so the handler reads the new state: the
    // first click passes true, the second false. Code that sets this state without wanting the
    // action has to pass dontSendNotification.
    bypassAllButton.setClickingTogglesState (true);
    bypassAllButton.onClick = [this] { setBypassAll (bypassAllButton.getToggleState()); };
    addAndMakeVisible (bypassAllButton);

    muteAllButton.setButtonText (juce::translate ("Mute\nAll"));
    muteAllButton.getProperties().set ("koFontPt", 13.7);
    muteAllButton.setColour (juce::TextButton::buttonOnColourId, juce::Colours::red);
    muteAllButton.setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    muteAllButton.setTooltip (juce::translate (
        "Mute every channel. Click again to restore each channel's mute state."));
    // As with Bypass All, the state is already flipped when the handler reads it.
    muteAllButton.setClickingTogglesState (true);
    muteAllButton.onClick = [this] { setMuteAll (muteAllButton.getToggleState()); };
    addAndMakeVisible (muteAllButton);

    closePluginsButton.setButtonText (juce::translate ("Close\nPlugins"));
    closePluginsButton.setTooltip (juce::translate ("Close every open plugin window."));
    closePluginsButton.onClick = [this] { closeAllPluginWindows(); };
    addAndMakeVisible (closePluginsButton);

    engageChannelMutes();

    fullScreenButton.setButtonText (juce::translate ("Full"));
    fullScreenButton.setTooltip (juce::translate ("Toggle full-screen (F11)"));
    fullScreenButton.onClick = [this] { toggleFullScreen(); };
    addAndMakeVisible (fullScreenButton);

    settingsButton.setButtonText (juce::translate ("Settings"));
    settingsButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xff2f7fb0));
    settingsButton.setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    settingsButton.onClick = [this] { onSettingsClicked(); };
    addAndMakeVisible (settingsButton);

    tapButton.setButtonText ("TAP\n120 BPM");
    tapButton.setTooltip (juce::translate ("Tap to set the host tempo (Alt+click to type an exact BPM). Plugins that "
                                           "query the playhead (tempo-sync'd LFOs, delays, etc.) follow this BPM."));
    tapButton.onClick = [this] { onTapButtonClicked(); };
    addAndMakeVisible (tapButton);
    refreshTapTempoLabel();

    // Labels have no onClick, so this component listens to their mouse events itself; the event's
    // component tells which label was hit.
    for (auto* label : { &logoLabel, &versionLabel, &sessionLabel })
    {
        label->addMouseListener (this, false);
        label->setInterceptsMouseClicks (true, false);
    }

    dropsLabel.addMouseListener (this, false);
}

// Copies each channel's stored mute into the mute of its graph, once in the rack's lifetime rather
// than once per window. muteArmed lives in the rack and is not reset by the destructor, so a
// second window on the same engine returns at the exchange.
void MainComponent::engageChannelMutes()
{
    // Mutes restored before the window existed are kept silent-less until now, so a show
    // never starts with a channel muted by a session nobody has looked at yet.
    if (rack.muteArmed.exchange (true))
        return;

    // Held over the whole walk, so code taking the same lock cannot change the channel list
    // midway. The loop only copies flags, which keeps the hold short.
    const juce::ScopedLock lock (rack.getCallbackLock());

    // A channel may have no graph; its mute then stays in channel->muted alone.
    for (auto* channel : rack.channels)
        if (channel->graph != nullptr)
            channel->graph->getMute().muted.store (channel->muted.load());
}

void MainComponent::installEngineHooks()
{
    // The hooks that capture this reference stay set in the engine after the window is gone, so
    // they have to test it before touching any member.
    juce::WeakReference<MainComponent> self (this);

    rack.onRoutingPathChanged = [self]
    {
        if (self == nullptr)
            return;

        // The routing path can change from outside the toolbar, so the A/B button and the routing
        // boxes of the strips are refreshed together; otherwise they could show different paths.
        self->refreshAbPathButton();

        for (int i = 0; i < self->rackView.getNumStrips(); ++i)
            self->rackView.getStrip (i)->populateRoutingCombos();
    };

    engine.midiLearnManager.actionHandler = [self] (const juce::String& action)
    {
        if (self != nullptr)
            self->dispatchMidiAction (action);
    };

    engine.sessionManager.onSessionDeviceInfo = [self] (const juce::XmlElement& deviceInfo)
    {
        if (self != nullptr)
            self->resolveSessionDevice (deviceInfo);
    };

    engine.sessionManager.onChannelsNotPlayed = [self] (int played, int notPlayed)
    {
        if (self != nullptr)
            self->showChannelsNotPlayed (played, notPlayed);
    };

    // Captures this directly, unlike the hooks above, which is why the destructor has to clear it.
    rack.onNodeRemoved = [this] (juce::AudioProcessorGraph::NodeID id) { pluginWindows.closeFor (id); };
    // Asked again at each call, so the answer follows the main window when it is moved or resized.
    // Both objects are members, so the plain capture needs no weak reference.
    pluginWindows.hostBoundsProvider = [this] { return rackView.rackViewport.getScreenBounds(); };
}

//==============================================================================
void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (background));

    const auto width = getWidth();
    const auto middle = getHeight() / 2;

    // The alpha 0x0d is 13 of 255, about 5 percent, and 0x0a below about 4. Children paint over
    // this, so the words show only where a child leaves the background uncovered.
    g.setColour (juce::Colour (0x0dffffff));
    g.setFont (juce::Font (92.0f, juce::Font::bold));
    // Placed around the middle: at a height of 1000 the name takes y 404 to 504 and the line below
    // it 508 to 548.
    g.drawText ("KO STAGEBAY", 0, middle - 96, width, 100, juce::Justification::centred, true);

    g.setColour (juce::Colour (0x0affffff));
    g.setFont (juce::Font (30.0f, juce::Font::plain));
    g.drawText ("by Corradine", 0, middle + 8, width, 40, juce::Justification::centred, true);
}

void MainComponent::resized()
{
    const auto width = getWidth();
    const auto height = getHeight();
    const auto band = std::min (height, toolbarHeight);
    const auto half = width / 2;
    // Centre places the session label and the CPU and drops group, half the bypass and mute pair.
    // They agree up to a width of 1523; at 1920 half is 960 while centre stays at 761, so the
    // group stops moving right.
    const auto centre = std::min (half, 761);

    // Each removeFrom call shrinks inner, so the order of the calls is the layout. The right-hand
    // buttons are taken first and keep their 90 pixels longest when the window gets narrow.
    auto inner = juce::Rectangle<int> (0, 0, width, band).reduced (8, 5);
    const auto h = inner.getHeight();

    fullScreenButton.setBounds (inner.removeFromRight (90));
    inner.removeFromRight (6);
    settingsButton.setBounds (inner.removeFromRight (90));
    inner.removeFromRight (6);
    closePluginsButton.setBounds (inner.removeFromRight (90));
    inner.removeFromRight (6);
    abPathButton.setBounds (inner.removeFromRight (90));
    // The right-hand block takes 506 pixels with its gaps: at a width of 1400 inner now ends at
    // 886 once the tap button and its gap are removed too.
    inner.removeFromRight (28);
    tapButton.setBounds (inner.removeFromRight (90));
    inner.removeFromRight (10);

    const auto logoTextWidth = logoLabel.getFont().getStringWidthFloat (logoLabel.getText());
    // Rounded up and padded so the text is not squeezed: a width of 100.2 gives 101 + 14 = 115.
    // The limits keep a long translated name from pushing out the session label.
    auto logoColumn = inner.removeFromLeft (juce::jlimit (60, 240, (int) std::ceil (logoTextWidth) + 14));
    versionLabel.setBounds (logoColumn.removeFromBottom (std::min (h, 12)));
    logoLabel.setBounds (logoColumn);

    inner.removeFromLeft (8);

    // A visible badge costs 100 pixels with its gap. They come out of the session label, whose
    // right edge is worked out from centre, so the CPU column normally stays in place.
    if (liveBadge.isVisible())
    {
        const auto slice = inner.removeFromLeft (92);
        liveBadge.setBounds (slice.getX(), 7, slice.getWidth(), std::max (band - 10, 4) - 4);
        inner.removeFromLeft (8);
    }

    // At a width of 1400 centre is 700: the label ends at 393, the CPU column runs from 399 to 519
    // and the drops slot from 525 to 615, just short of the bypass button at 625. When the label
    // is held at its minimum of 60, the group is pushed right and the next gap shrinks to 0.
    sessionLabel.setBounds (inner.removeFromLeft (std::max (centre - inner.getX() - 307, 60)));
    inner.removeFromLeft (std::max (centre - sessionLabel.getRight() - 301, 0));

    auto cpuColumn = inner.removeFromLeft (120);
    cpuLabel.setBounds (cpuColumn.removeFromTop (std::min (h, std::max (band - 10, 20) - 8)));
    cpuColumn.removeFromTop (2);
    cpuBar.setBounds (cpuColumn.removeFromTop (6));

    inner.removeFromLeft (6);
    dropsLabel.setBounds (inner.removeFromLeft (90).reduced (1, 4));

    // Centres the 36 pixel buttons in the inner band, whose top is at 5: an h of 46 gives 10. The
    // pair leaves 6 pixels between them around the window's middle, outside the chain of inner.
    const auto buttonY = 5 + (h - 36) / 2;
    bypassAllButton.setBounds (half - 75, buttonY, 72, 36);
    muteAllButton.setBounds (half + 3, buttonY, 72, 36);

    rackView.setBounds (0, band, width, std::max (height - band, 0));
    // Read after the view has its new size, since the button sits in its bottom-left corner. The
    // view answers in its own coordinates, and adding band turns them into this component's.
    altButton.setBounds (rackView.getAltButtonBounds().translated (0, band));
}

int MainComponent::getRackViewTop() const
{
    return rackView.getY();
}

void MainComponent::keepWindowsClearOf (juce::Component& picker)
{
    pluginWindows.keepClearOf (picker);
}

//==============================================================================
void MainComponent::showChannelNumberPad (const juce::String& title, const juce::StringArray& entryNames,
                                          const juce::Array<int>& channelIds, juce::Rectangle<int> targetScreenArea,
                                          std::function<void (int)> onPick)
{
    // Any pad still open goes first, so there is at most one. The new pad gets its parent and
    // position only after its close handler is set.
    channelPad.reset();
    channelPad = std::make_unique<ChannelNumberPad> (title, entryNames, channelIds, std::move (onPick));

    // Never deleted inside its own callbacks (a click, the automatic pick, "X"): the
    // release waits for the next turn of the message loop.
    auto* pad = channelPad.get();
    // The pointer is only compared, never followed. If another pad has replaced this one before
    // the posted call runs, the comparison fails and the new pad stays open.
    pad->onClose = [weak = juce::WeakReference<MainComponent> (this), pad] {
        juce::MessageManager::callAsync ([weak, pad] {
            if (auto* self = weak.get(); self != nullptr && self->channelPad.get() == pad)
                self->channelPad.reset();
        });
    };

    addAndMakeVisible (*pad);
    // getLocalArea with a null source converts from screen coordinates, the form the target area
    // comes in, to this component's own.
    pad->setTopLeftPosition (ChannelNumberPad::placementFor (getLocalArea (nullptr, targetScreenArea), getWidth(),
                                                             getHeight(), pad->getWidth(), pad->getHeight()));
    pad->toFront (true);
}

//==============================================================================
void MainComponent::showAlert (const juce::MessageBoxOptions& options, std::function<void (int)> callback)
{
    // Without a presenter the alert is dropped and the callback never runs, so callers must not
    // rely on an answer arriving.
    if (alertPresenter)
        alertPresenter (options, std::move (callback));
}

void MainComponent::markSessionModified()
{
    engine.sessionManager.markDirty();
}

juce::String MainComponent::driverWording (const juce::String& text) const
{
    // A proper name (JACK, ALSA): it goes into the translated text as it is.
    auto driver = engine.deviceManager.getCurrentAudioDeviceType();

    // With no device type set, the open device is asked for its type name; with no device either,
    // the text names both, "JACK / ALSA".
    if (driver.isEmpty())
        if (auto* device = engine.deviceManager.getCurrentAudioDevice())
            driver = device->getTypeName();

    // With ALSA in use, "Reported by the <driver> driver." becomes "Reported by the ALSA driver.";
    // a text without the placeholder comes back unchanged.
    return text.replace ("<driver>", driver.isNotEmpty() ? driver : juce::String ("JACK / ALSA"));
}
} // namespace ko
