/*
 * Handles the main window's toolbar, label clicks, shortcut and MIDI actions, and turns each into
 * a change to the rack, the engine or a window. Changes to the rack's channels are followed by a
 * rebuild of its view and a mark that the session is modified. Bypass All and Mute All share one
 * scheme: save each channel's state, override it, and put it back by position. Alerts, menus and
 * callbacks given to other windows can finish after this component has gone, so they hold weak
 * references and test them before use.
 */
#include "UI/Main/MainComponent.h"

#include "Engine/AudioEngine.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Foundation/TextNumbers.h"
#include "Platform/DesktopOpen.h"
#include "Rack/ChannelGraph.h"
#include "UI/Main/MainWindow.h"
#include "UI/Main/UIState.h"
#include "UI/Settings/ButtonTapMode.h"
#include "UI/Settings/HelpWindow.h"
#include "UI/Settings/SettingsWindow.h"

#include <algorithm>

namespace ko
{
//==============================================================================
// Bypass All and Mute All remember each rack position's own state while engaged.

void MainComponent::setBypassAll (bool on)
{
    // Only a real change gets in. Engaging twice would save the forced states over the real ones,
    // and releasing would then leave every channel bypassed.
    if (on != bypassAllActive)
    {
        if (on)
        {
            savedBypassStates.clear();

            for (auto* channel : rack.channels)
                savedBypassStates.push_back (channel->channelBypassed.load());

            for (auto* channel : rack.channels)
                channel->setChannelBypassed (true);
        }
        else
        {
            // States go back by position. With {false, true} saved and a third channel added
            // meanwhile, channel 2 has no saved state, so the size test makes it false: not
            // bypassed. The size test also keeps the index inside the list.
            for (int i = 0; i < rack.channels.size(); ++i)
                rack.channels[i]->setChannelBypassed ((size_t) i < savedBypassStates.size()
                                                      && savedBypassStates[(size_t) i]);
        }

        bypassAllActive = on;
    }

    // Done even when nothing changed, so the button shows the state however the call came about.
    // No notification is sent, so setting it does not act as another click.
    bypassAllButton.setToggleState (on, juce::dontSendNotification);
}

// Works as setBypassAll does, with its own list and flag, so the two can be engaged and released
// in any order without disturbing each other's saved states.
void MainComponent::setMuteAll (bool on)
{
    if (on != muteAllActive)
    {
        if (on)
        {
            savedMuteStates.clear();

            for (auto* channel : rack.channels)
                savedMuteStates.push_back (channel->muted.load());

            for (auto* channel : rack.channels)
                channel->setMuted (true);
        }
        else
        {
            // A channel added while Mute All was engaged has no saved state and comes back
            // unmuted.
            for (int i = 0; i < rack.channels.size(); ++i)
                rack.channels[i]->setMuted ((size_t) i < savedMuteStates.size() && savedMuteStates[(size_t) i]);
        }

        muteAllActive = on;
    }

    muteAllButton.setToggleState (on, juce::dontSendNotification);
}

//==============================================================================
void MainComponent::toggleModeFromBadge()
{
    auto& mode = engine.performanceMode;

    // Leaving Live Mode happens at once; only entering it is confirmed, because that is what locks
    // things.
    if (mode.isLive())
    {
        mode.setMode (PerformanceMode::Config);
        return;
    }

    const auto options = juce::MessageBoxOptions()
                             .withIconType (juce::MessageBoxIconType::WarningIcon)
                             .withTitle (juce::translate ("Switch to Live Mode?"))
                             .withMessage (juce::translate (
                                 "Live Mode LOCKS plugin loading, channel removal, MIDI Learn capture, snapshot delete "
                                 "and Settings changes. Auto-save is paused.\n\nSnapshot RECALL, parameter tweaks, "
                                 "adding channels and channel bypass remain available.\n\nContinue?"))
                             .withButton (juce::translate ("Enter Live Mode"))
                             .withButton (juce::translate ("Cancel"));

    showAlert (options, [self = juce::WeakReference<MainComponent> (this)] (int result)
    {
        // Any result but 1 leaves the mode as it was.
        if (result == 1 && self != nullptr)
            self->engine.performanceMode.setMode (PerformanceMode::Live);
    });
}

void MainComponent::toggleFullScreen()
{
    // Does nothing when the top-level component is not a MainWindow, or when there is none, as the
    // cast then gives null.
    if (auto* window = dynamic_cast<MainWindow*> (getTopLevelComponent()))
        window->toggleFullScreen();
}

// Swaps every channel between path 0 (A) and path 1 (B). The first switch to B copies A into B, so
// B starts out the same; later switches keep what each path has become.
void MainComponent::switchAbPath()
{
    const int newPath = rack.activeRoutingPath == 0 ? 1 : 0;
    // Stays -1 unless the copy is made. 0 is a valid count for an empty rack, so it could not
    // serve as "not done".
    int materialised = -1;

    {
        // Held over the copy, all the channels' activePath values and the rack's own value, so
        // that code taking the same lock never finds some channels on A and others on B.
        const juce::ScopedLock lock (rack.getCallbackLock());

        if (newPath == 1 && ! rack.pathBMaterialised)
        {
            for (auto* channel : rack.channels)
                channel->paths[1] = channel->paths[0];

            // Set even for an empty rack, and it stops the copy from being made again and
            // overwriting edits to path B.
            rack.pathBMaterialised = true;
            materialised = rack.channels.size();
        }

        for (auto* channel : rack.channels)
            channel->activePath.store (newPath);

        rack.activeRoutingPath = newPath;
    }

    // Logged after the lock is released, so whoever waits for the lock does not wait for the log
    // too.
    if (materialised >= 0)
        juce::Logger::writeToLog ("[A/B] path B materialised from A (" + juce::String (materialised) + " channels)");

    juce::Logger::writeToLog (juce::String ("[A/B] active routing path -> ") + (newPath == 1 ? "B" : "A"));

    // Called outside the scoped lock and after every value is set, so the listener sees the
    // finished switch.
    if (rack.onRoutingPathChanged)
        rack.onRoutingPathChanged();
}

void MainComponent::addChannel (int channelType)
{
    // Stops at the limit before anything changes, so the session is not marked modified.
    if (rack.channels.size() >= RackEngine::maxChannels)
    {
        rackView.showChannelLimitAlert();
        return;
    }

    // Any value other than stereo is taken as mono, so an unexpected number still gives a valid
    // type.
    rack.addChannel (channelType == RackChannel::stereo ? RackChannel::stereo : RackChannel::mono);
    rebuildRackUI();

    // Integer division finds the block of the newest channel. If a block held 8 strips, 9 channels
    // would give (9 - 1) / 8 = 1, the second block. The view must be rebuilt first, so that the
    // new strip is there to show.
    if (const auto count = rack.channels.size(); count > 0)
        rackView.showBlock ((count - 1) / RackView::blockSize);

    // The panel just clicked moves a strip's width with every add: the next click must find
    // it where the person is looking, not past the edge of the rack.
    rackView.bringPanelIntoView();
    markSessionModified();
}

// Asks before removing the last channel; handleRemoveLastResult does the removal. An empty rack
// needs no question.
void MainComponent::onRemoveClicked()
{
    auto* channel = rack.channels.getLast();

    if (channel == nullptr)
        return;

    // In Live Mode a channel may go only if all its plugins have zero latency; otherwise a notice
    // replaces the question.
    if (engine.performanceMode.isLive() && ! channel->hasOnlyZeroLatencyPlugins())
    {
        rackView.showRemovalLockedAlert();
        return;
    }

    const auto message = juce::translate ("Remove the last rack channel") + " ("
                         + juce::translate (channel->type == RackChannel::stereo ? "stereo" : "mono") + " "
                         + channel->getActivePathLabel() + ")?"
                         + RackView::loadedPluginsNote (*channel);

    showAlert (juce::MessageBoxOptions()
                   .withIconType (juce::MessageBoxIconType::WarningIcon)
                   .withTitle (juce::translate ("Remove channel?"))
                   .withMessage (message)
                   .withButton (juce::translate ("Remove"))
                   .withButton (juce::translate ("Cancel")),
               [self = juce::WeakReference<MainComponent> (this)] (int result)
               {
                   if (self != nullptr)
                       self->handleRemoveLastResult (result);
               });
}

// Looks up the last channel afresh, because the rack may have changed while the question was open;
// hence the second test for an empty rack. Result 1 is "Remove".
void MainComponent::handleRemoveLastResult (int result)
{
    if (result != 1 || rack.channels.isEmpty())
        return;

    // Editors go before their plugins: no window may outlive the node it shows.
    pluginWindows.closeAll();
    rack.removeChannel (rack.channels.size() - 1);
    rebuildRackUI();
    // As after an add; and where the removal emptied the last block, the block before comes
    // on show from its start, its panel after eight strips past the edge of a laptop's window.
    rackView.bringPanelIntoView();
    markSessionModified();
}

void MainComponent::closeAllPluginWindows()
{
    pluginWindows.closeAll();
}

//==============================================================================
void MainComponent::onTapTempoClicked()
{
    // The tap comes first and the label after it, so the label shows the tempo this tap led to.
    tapAndApply (tapTempo, rack);
    refreshTapTempoLabel();
}

void MainComponent::onTapButtonClicked()
{
    // A click callback is given no modifier keys, so their state is read at this moment. With Alt
    // held the tempo is typed in instead of tapped.
    if (TouchModifiers::isAltDown (juce::ModifierKeys::getCurrentModifiersRealtime()))
        showTempoEntryDialog();
    else
        onTapTempoClicked();
}

void MainComponent::showTempoEntryDialog()
{
    juce::WeakReference<MainComponent> self (this);
    // The ko:: is needed: without it the name would find this member function, not the free one.
    // The first callback tells the dialog whether this component still exists, the second brings
    // the label up to date.
    ko::showTempoEntryDialog (
        rack, [self] { return self != nullptr; },
        [self]
        {
            if (self != nullptr)
                self->refreshTapTempoLabel();
        });
}

void MainComponent::refreshTapTempoLabel()
{
    refreshTapButton (tapButton, rack);
}

void MainComponent::applyLivePreferences()
{
    // Without user settings the present value stays; with settings but no such key it becomes
    // false.
    if (auto* settings = engine.settings.getUserSettings())
        pluginWindows.pluginsOnSecondaryDisplay = settings->getBoolValue ("pluginsOnSecondaryDisplay", false);

    for (int i = 0; i < rackView.getNumStrips(); ++i)
        if (auto* strip = rackView.getStrip (i))
            strip->applyLivePreferences();
}

//==============================================================================
void MainComponent::mouseDown (const juce::MouseEvent& event)
{
    // eventComponent is the component the press landed on, which lets one handler serve several
    // labels. A press elsewhere does nothing.
    if (event.eventComponent == &logoLabel)
        openUrl (UpdateChecker::makerSiteUrl());
    else if (event.eventComponent == &versionLabel)
        openUrl (updateAvailable && updateUrl.isNotEmpty() ? updateUrl : UpdateChecker::makerSiteUrl());
    else if (event.eventComponent == &sessionLabel)
        onSessionClicked();
    else if (event.eventComponent == &dropsLabel)
        resetDropCounter();
}

void MainComponent::openUrl (const juce::String& url)
{
    // A set urlOpener takes the place of the desktop, so no browser is started.
    if (urlOpener)
        urlOpener (url);
    else
        platform::openWithDesktop (url);
}

bool MainComponent::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    // Setting bit 0x20 makes the letter lower case: 'S' is 0x53 and becomes 0x73, 's'. The command
    // key is Cmd on macOS and Ctrl elsewhere. Returning true marks the key as used, and false lets
    // others have it.
    if (key.getModifiers().isCommandDown() && (key.getKeyCode() | 0x20) == 's')
    {
        saveSessionFlow();
        return true;
    }

    return false;
}

void MainComponent::dragOperationEnded (const juce::DragAndDropTarget::SourceDetails& details)
{
    // A plugin dragged out of its slot and let go anywhere but on another slot is offered
    // for removal.
    if (auto* slot = dynamic_cast<SlotComponent*> (details.sourceComponent.get()))
        if (slot->isDragOutRemovalPending())
            slot->confirmAndRemove();
}

//==============================================================================
void MainComponent::dispatchMidiAction (const juce::String& action)
{
    // Global actions are handled first, as they need no channel; the rest need a valid index and
    // stop at the range test below.
    const auto parsed = parseMidiAction (action);

    if (parsed.name == "bypassAll")
    {
        setBypassAll (! bypassAllActive);
        return;
    }

    if (parsed.name == "muteAll")
    {
        setMuteAll (! muteAllActive);
        return;
    }

    if (parsed.name == "tapTempo")
    {
        onTapTempoClicked();
        return;
    }

    // One comparison covers both ends: -1, the index of an action without a colon, turns into
    // 4294967295 as unsigned and is out of range like any number too large.
    if ((unsigned int) parsed.index >= (unsigned int) rack.channels.size())
        return;

    auto& channel = *rack.channels[parsed.index];

    // Toggles the channel's present state. "channelMute:2" acts on the third channel, as the index
    // counts from 0, and an unknown name changes nothing.
    if (parsed.name == "channelMute")
        channel.setMuted (! channel.muted.load());
    else if (parsed.name == "channelBypass")
        channel.setChannelBypassed (! channel.channelBypassed.load());
}

MainComponent::MidiAction MainComponent::parseMidiAction (const juce::String& action)
{
    const auto colon = action.indexOfChar (':');

    // No colon means no channel: the whole text is the name and the index is -1.
    if (colon < 0)
        return { action, -1 };

    // Read as C reads an int (blanks, a sign, then digits up to the first other character),
    // but held to int's range: a stored index may have been edited by hand.
    return { action.substring (0, colon), leadingInteger (action.substring (colon + 1)) };
}

//==============================================================================
void MainComponent::resolveSessionDevice (const juce::XmlElement& deviceInfo)
{
    const auto driver = deviceInfo.getStringAttribute ("driver");
    const auto rate = deviceInfo.getStringAttribute ("sampleRate");
    const auto buffer = deviceInfo.getStringAttribute ("bufferSize");

    // A session that recorded no audio setup has nothing to compare, so neither a log line nor a
    // reminder follows.
    if (driver.isEmpty() && rate.isEmpty() && buffer.isEmpty())
        return;

    juce::Logger::writeToLog ("Session was saved with: driver='" + driver + "' sr=" + rate + " buffer=" + buffer
                              + " (live audio NOT changed)");

    juce::String currentDriver, currentRate, currentBuffer;

    // createStateXml may return null, and then the three texts stay empty. The comparison takes
    // empty as unknown, so no false difference is reported.
    if (const auto state = engine.deviceManager.createStateXml())
    {
        currentDriver = state->getStringAttribute ("audioOutputDeviceName");

        // The output device's name is preferred, and the device type stands in when there is none.
        if (currentDriver.isEmpty())
            currentDriver = state->getStringAttribute ("deviceType");

        currentRate = state->getStringAttribute ("audioDeviceRate");
        currentBuffer = state->getStringAttribute ("audioDeviceBufferSize");
    }

    const auto message = sessionDeviceReminder (driver, rate, buffer, currentDriver, currentRate, currentBuffer);

    if (message.isEmpty())
        return;

    // Shown on a later turn of the message loop, so the caller finishes first. The message is
    // copied into the callback, and the weak reference covers the component going away before
    // then.
    juce::MessageManager::callAsync ([self = juce::WeakReference<MainComponent> (this), message]
    {
        if (self != nullptr)
            self->showAlert (juce::MessageBoxOptions()
                                 .withIconType (juce::MessageBoxIconType::InfoIcon)
                                 .withTitle (juce::translate ("Session audio reminder"))
                                 .withMessage (message)
                                 .withButton (juce::translate ("OK")),
                             [] (int) {});
    });
}

// Returns the reminder text, or an empty string when nothing is known to differ. It depends on its
// arguments alone, so it can be tried without an audio device.
juce::String MainComponent::sessionDeviceReminder (const juce::String& savedDriver, const juce::String& savedRate,
                                                   const juce::String& savedBuffer, const juce::String& currentDriver,
                                                   const juce::String& currentRate,
                                                   const juce::String& currentBuffer)
{
    // A value missing on either side is no difference: nothing can be said about it.
    const auto bothSet = [] (const juce::String& a, const juce::String& b) { return a.isNotEmpty() && b.isNotEmpty(); };

    // Compared as whole numbers, so "48000.0" and "48000" are equal although the texts differ.
    const auto numbersDiffer = [&bothSet] (const juce::String& a, const juce::String& b)
    { return bothSet (a, b) && leadingInteger (a) != leadingInteger (b); };

    const bool differs = (bothSet (savedDriver, currentDriver) && ! savedDriver.equalsIgnoreCase (currentDriver))
                         || numbersDiffer (savedRate, currentRate) || numbersDiffer (savedBuffer, currentBuffer);

    if (! differs)
        return {};

    auto message = juce::translate (
                       "This session was saved with a different audio setup. Your current audio was NOT changed.")
                   + "\n";

    // One difference is enough to list every saved value that is known, including those that
    // match, so the whole earlier setup can be read in one place.
    if (savedDriver.isNotEmpty())
        message << "\n    " << juce::translate ("Driver") << ":  " << savedDriver;

    if (savedRate.isNotEmpty())
        message << "\n    " << juce::translate ("Sample rate") << ":  " << savedRate << " Hz";

    if (savedBuffer.isNotEmpty())
        message << "\n    " << juce::translate ("Buffer") << ":  " << savedBuffer << " samples";

    return message;
}

//==============================================================================
void MainComponent::showUpdateAvailable (const juce::String& version, const juce::String& url)
{
    auto checked = UpdateChecker::checkedMakerUrl (url);
    // An address that does not pass the check comes back empty and is replaced by the product
    // page, so a click on the label still has somewhere to go.
    updateUrl = checked.isNotEmpty() ? checked : UpdateChecker::productPageUrl();
    updateAvailable = true;

    versionLabel.setTooltip (juce::translate ("A newer version is available") + " (" + version
                             + juce::String::fromUTF8 (") \xe2\x80\x94 ") + juce::translate ("click to update"));
    versionLabel.setMouseCursor (juce::MouseCursor::PointingHandCursor);

    versionPulse.onTick = [this]
    {
        // At 0.25 a tick and 33 ms between ticks, a full cycle of 2 pi takes about 25 ticks, or
        // roughly 0.8 seconds.
        pulsePhase += 0.25f;
        versionLabel.setColour (juce::Label::textColourId, pulseColour (pulsePhase));
        versionLabel.repaint();
    };
    versionPulse.startTimer (33);
}

juce::Colour MainComponent::pulseColour (float phase) noexcept
{
    // The sine is first moved from -1..1 to 0..1, then to 0.4..1.0, so the text dims but never
    // disappears. In bytes that is 102 (0.4 * 255) up to 255.
    const float alpha = (std::sin (phase) * 0.5f + 0.5f) * 0.6f + 0.4f;
    const auto a = (juce::uint32) std::min (255.0f, std::nearbyint (alpha * 255.0f));
    // The alpha goes into the top eight bits of the ARGB value; the colour below it stays the same
    // through the pulse.
    return juce::Colour ((a << 24) | 0xff9500u);
}

//==============================================================================
void MainComponent::onSettingsClicked()
{
    SettingsWindow::toggle (&engine, preferencesCallback(), helpCallback(), refusalPresenter());
}

void MainComponent::showPluginManager()
{
    SettingsWindow::openOnPluginsTab (&engine, preferencesCallback(), helpCallback(), refusalPresenter());
}

// Each of these three helpers returns a callback for the settings window that does nothing once
// this component has gone, so the window may keep it for as long as it likes.
std::function<void()> MainComponent::preferencesCallback()
{
    juce::WeakReference<MainComponent> self (this);
    return [self]
    {
        if (self != nullptr)
            self->applyLivePreferences();
    };
}

std::function<void()> MainComponent::helpCallback()
{
    juce::WeakReference<MainComponent> self (this);
    return [self]
    {
        if (self != nullptr)
            self->onHelpClicked();
    };
}

std::function<void (const juce::MessageBoxOptions&)> MainComponent::refusalPresenter()
{
    juce::WeakReference<MainComponent> self (this);
    return [self] (const juce::MessageBoxOptions& options)
    {
        if (self != nullptr)
            self->showAlert (options, [] (int) {});
    };
}

void MainComponent::onHelpClicked()
{
    // The menu answers later, so the reference is tested when the answer comes, and again inside
    // showAbout, the one action that uses this component.
    juce::WeakReference<MainComponent> self (this);

    makeHelpMenu().showMenuAsync (juce::PopupMenu::Options(), [self] (int result)
    {
        if (self == nullptr)
            return;

        HelpActions actions;
        actions.showHelp = [] { launchHelpDialog (std::make_unique<HelpWindow>()); };
        actions.showAbout = [self]
        {
            if (self != nullptr)
                self->showAlert (aboutBoxOptions (UpdateChecker::makerSiteUrl()), [] (int) {});
        };
        actions.openLogFolder = [] { revealLogFolder (DiagnosticsPaths::getLogDirectory()); };
        handleHelpMenuResult (result, actions);
    });
}

void MainComponent::requestQuit()
{
    juce::WeakReference<MainComponent> self (this);

    // The quit sequence runs outside this class and reaches back only through these hooks, each of
    // which tests the weak reference for itself.
    QuitHooks hooks;
    hooks.presentAlert = [self] (const juce::MessageBoxOptions& options, std::function<void (int)> callback)
    {
        if (self != nullptr)
            self->showAlert (options, std::move (callback));
    };
    hooks.stillAlive = [self] { return self != nullptr; };
    hooks.saveAs = [self]
    {
        if (self != nullptr)
            self->saveSessionAsFlow();
    };
    hooks.quit = [self]
    {
        // If the component has gone, or no onQuit is set, the application is told to quit
        // directly, so the request is not lost.
        if (self != nullptr && self->onQuit)
            self->onQuit();
        else
            quitApplication();
    };

    // Qualified with ko:: so that it calls the free function; the bare name would be this member
    // calling itself.
    ko::requestQuit (engine.sessionManager, std::move (hooks));
}

void MainComponent::closeFileChoosers()
{
    JUCE_ASSERT_MESSAGE_THREAD

    // A chooser leaves its modal state as it is deleted, and the modal manager then no
    // longer holds its dialog.
    openChooser.reset();
    // Each strip may have a chooser of its own, so all are asked; a position without a strip is
    // skipped.
    for (int i = 0; i < rackView.getNumStrips(); ++i)
        if (auto* strip = rackView.getStrip (i))
            strip->closeFileChooser();

    SettingsWindow::close();
}

} // namespace ko
