/*
 * Builds the controls of one rack channel's strip, connects them to the channel and detaches them
 * again at the end. The constructor sets the widgets up from the channel's current state and
 * installs callbacks that write a user's change into the channel and then mark the session as
 * modified. The strip owns neither channel nor engine, so the name and mono link handlers check
 * that the channel is still in the rack before writing. The timer started here drives later
 * refreshes, and applyLivePreferences repeats the setup steps that depend on preferences.
 */
#include "UI/Channel/RackChannelComponent.h"

#include "Rack/RackChannel.h"
#include "Rack/RackEngine.h"
#include "Session/SessionManager.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Main/MainCommands.h"
#include "UI/Main/UIState.h"
#include "UI/Settings/ButtonTapMode.h"

namespace ko
{
namespace
{
const juce::Colour headerBackground { 0xff252535 };

juce::String meterTooltip (bool input)
{
    return input ? juce::translate ("Audio level coming INTO this channel from the device.\nScale: -60..0 dBFS, log. "
                                    "Green < -3 dB, amber -3..-1 dB, red >= -1 dB.")
                 : juce::translate ("Audio level leaving this channel after all plugins, before it hits the device "
                                    "output.\nScale: -60..0 dBFS, log. Green < -3 dB, amber -3..-1 dB, red >= -1 dB.");
}
} // namespace

//==============================================================================
void AltAwareComboBox::mouseDown (const juce::MouseEvent& e)
{
    // Stored before the base class handles the press, because that call can open the menu and the
    // pick comes later, when the key may already be up.
    altHeld = TouchModifiers::isAltDown (e.mods);
    juce::ComboBox::mouseDown (e);
}

//==============================================================================
RackChannelComponent::RackChannelComponent (RackChannel& channelToShow, PluginScanManager& scans,
                                            PluginWindowManager& windows, juce::AudioDeviceManager& devices)
    : deleteButton ("X"),
      bypassButton ("BYPASS"),
      muteButton ("MUTE"),
      channel (channelToShow),
      engine (&channelToShow.engine),
      scanManager (scans),
      windowManager (windows),
      deviceManager (devices)
{
    const bool stereo = channel.type == RackChannel::stereo;

    for (auto* button : { &bypassButton, &muteButton })
    {
        button->armWindowMs = 1200;
        // A click must not flip the toggle state by itself: with two-tap confirmation the first
        // tap only arms the button, and the state shown has to stay that of the channel.
        button->setClickingTogglesState (false);
    }

    monoLinkDot.setName ("MONO link");
    monoLinkDot.setButtonText ("MONO link");
    // Unlike BYPASS and MUTE, this one flips on the click itself, so onMonoLinkClicked finds the
    // new state already in the button.
    monoLinkDot.setClickingTogglesState (true);

    nameLabel.setText (getChannelLabel(), juce::dontSendNotification);
    nameLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    nameLabel.setJustificationType (juce::Justification::centred);
    // A single click does not edit, a double click does, and losing the focus keeps the typed text
    // instead of discarding it. Single clicks and drags on the name thus remain free for the
    // strip.
    nameLabel.setEditable (false, true, false);
    nameLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    nameLabel.setColour (juce::Label::backgroundColourId, headerBackground);
    nameLabel.onTextChange = [this] { onNameEdited(); };
    // The strip listens to the label, so mouse events there also arrive in the strip's own
    // handlers, with eventComponent naming the label.
    nameLabel.addMouseListener (this, false);
    addAndMakeVisible (nameLabel);

    // The handle is a plain component without behaviour of its own; mouseDrag recognises it by
    // eventComponent and starts the reorder drag.
    dragHandle.addMouseListener (this, false);
    dragHandle.setMouseCursor (juce::MouseCursor::DraggingHandCursor);
    addAndMakeVisible (dragHandle);

    deleteButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff5a2030));
    deleteButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    deleteButton.setTooltip (juce::translate ("Delete this channel"));
    // The strip only passes the request on. The hook is installed after construction, hence the
    // check for an empty function.
    deleteButton.onClick = [this]
    {
        if (onDeleteRequested)
            onDeleteRequested();
    };
    addAndMakeVisible (deleteButton);

    insertsLabel.addMouseListener (this, false);
    insertsLabel.setTooltip (juce::translate ("Alt+drag to copy these inserts onto another channel"));

    bypassButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xffb86b00));
    bypassButton.setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    bypassButton.setTooltip (juce::translate (
        "Bypass all plugins in this channel.\nTap once to arm (yellow border), tap again to confirm."));
    // Synced before onToggled is assigned, so showing the starting value cannot come back as a
    // user edit and mark the session as modified.
    bypassButton.syncState (channel.channelBypassed.load());
    bypassButton.setSingleTapMode (ButtonTapMode::bypassSingleTapFlag());
    bypassButton.onToggled = [this] (bool bypassed)
    {
        channel.setChannelBypassed (bypassed);
        markSessionModified();
    };
    addAndMakeVisible (bypassButton);

    muteButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xffd23030));
    muteButton.setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    muteButton.setTooltip (juce::translate ("Mute this channel's device output.\nTap once to arm (yellow border), tap "
                                            "again to confirm.\nPlugins keep processing; output meter still shows the "
                                            "unmuted signal."));
    muteButton.syncState (channel.muted.load());
    muteButton.setSingleTapMode (ButtonTapMode::muteSingleTapFlag());
    muteButton.onToggled = [this] (bool muted)
    {
        channel.setMuted (muted);
        markSessionModified();
    };
    addAndMakeVisible (muteButton);

    inputComboL.setTextWhenNothingSelected (juce::translate (stereo ? "In L" : "Input"));
    inputComboL.setTooltip (juce::translate ("Input channel.\nThe output follows to the same number.\nHold ALT while "
                                             "clicking to leave the output where it is."));
    addAndMakeVisible (inputComboL);
    inputComboR.setTextWhenNothingSelected (juce::translate ("In R"));
    inputComboR.setTooltip (inputComboL.getTooltip());
    // addChildComponent adds the combo without making it visible, as for the mono link dot and the
    // right output combo. It stays hidden until something shows it, which suits mono channels.
    addChildComponent (inputComboR);

    monoLinkDot.setTooltip (
        juce::translate ("Feed the LEFT input to both L and R (mono source into a stereo plugin)."));
    monoLinkDot.setToggleState (channel.monoInputLink.load(), juce::dontSendNotification);
    monoLinkDot.onClick = [this] { onMonoLinkClicked(); };
    addChildComponent (monoLinkDot);

    inputMeter.setNumChannels (stereo ? 2 : 1);
    inputMeter.setTooltip (meterTooltip (true));
    addAndMakeVisible (inputMeter);
    outputMeter.setNumChannels (stereo ? 2 : 1);
    outputMeter.setTooltip (meterTooltip (false));
    addAndMakeVisible (outputMeter);

    outputComboL.setTextWhenNothingSelected (juce::translate (stereo ? "Out L" : "Output"));
    addAndMakeVisible (outputComboL);
    outputComboR.setTextWhenNothingSelected (juce::translate ("Out R"));
    addChildComponent (outputComboR);

    // The casts give all four entries the same pointer type, without which the braced list could
    // not be deduced for the loop.
    for (juce::ComboBox* combo :
         { (juce::ComboBox*) &inputComboL, (juce::ComboBox*) &inputComboR, &outputComboL, &outputComboR })
        combo->setLookAndFeel (&routingLookAndFeel.get());

    insertsLabel.setText (juce::translate ("Inserts"), juce::dontSendNotification);
    insertsLabel.setFont (juce::Font (14.0f, juce::Font::bold));
    insertsLabel.setJustificationType (juce::Justification::centred);
    insertsLabel.setColour (juce::Label::textColourId, juce::Colours::lightgrey);
    insertsLabel.setColour (juce::Label::backgroundColourId, juce::Colour (0xff1a1a26));
    addAndMakeVisible (insertsLabel);

    for (int i = 0; i < (int) slots.size(); ++i)
    {
        slots[(size_t) i] = std::make_unique<SlotComponent> (i, channel, scanManager, windowManager);
        addAndMakeVisible (*slots[(size_t) i]);
    }

    footerLabel.setText ("0.00 ms", juce::dontSendNotification);
    footerLabel.setFont (juce::Font (14.0f, juce::Font::bold));
    footerLabel.setJustificationType (juce::Justification::centred);
    footerLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    footerLabel.setColour (juce::Label::backgroundColourId, headerBackground);
    addAndMakeVisible (footerLabel);

    // Runs once the combos are fully configured. The timer follows at 41 ms, about 24 ticks a
    // second, and setSize comes last because it triggers resized(), which places the children and
    // slots created above.
    populateRoutingCombos();
    startTimer (41);
    setSize (150, 766);
}

// Teardown order matters. The timer stops first so that no tick meets a half-dismantled strip. The
// combos then let go of the shared look-and-feel, which is declared after them and is therefore
// released before they are destroyed.
RackChannelComponent::~RackChannelComponent()
{
    stopTimer();

    for (juce::ComboBox* combo :
         { (juce::ComboBox*) &inputComboL, (juce::ComboBox*) &inputComboR, &outputComboL, &outputComboR })
        combo->setLookAndFeel (nullptr);

    // The slots go before the rest of the children: they may still point at them.
    for (auto& slot : slots)
        slot.reset();
}

//==============================================================================
bool RackChannelComponent::isChannelInRack() const
{
    // Searches the engine's list for this channel's address. A true result also proves that engine
    // is not null, which callers such as onMonoLinkClicked and timerCallback rely on when they use
    // it unchecked.
    return engine != nullptr && engine->channels.contains (&channel);
}

juce::String RackChannelComponent::getChannelLabel() const
{
    return channel.getNameOrActivePathLabel();
}

void RackChannelComponent::markSessionModified()
{
    // Without an engine or a session manager there is nothing to mark, and the edit itself still
    // stands.
    if (engine != nullptr && engine->sessionManager != nullptr)
        engine->sessionManager->markDirty();
}

// The callback may be null, as in itemDropped, where the alert only informs the user.
void RackChannelComponent::showAlert (const juce::MessageBoxOptions& options, std::function<void (int)> callback)
{
    presentAlert (alertPresenter, options, std::move (callback));
}

void RackChannelComponent::closeEditorWindows()
{
    // An editor window must never be the last owner of a plugin that is about to go:
    // close them while the slots still hold their plugins.
    windowManager.closeForChannel (channel);
}

//==============================================================================
void RackChannelComponent::onNameEdited()
{
    // An edit can end after the channel has left the rack; it is then dropped, leaving name and
    // session unchanged.
    if (! isChannelInRack())
        return;

    channel.name = nameLabel.getText();
    markSessionModified();
}

void RackChannelComponent::onMonoLinkClicked()
{
    if (! isChannelInRack())
        return;

    {
        // The flag changes under the engine's callback lock. The inner braces end the lock right
        // after the assignment, so the slower session and combo work below does not hold it.
        const juce::ScopedLock lock (engine->getCallbackLock());
        channel.monoInputLink = monoLinkDot.getToggleState();
    }

    markSessionModified();
    // Comes after the flag is stored, so the refill works with the new link state.
    populateRoutingCombos();
}
} // namespace ko

namespace ko
{
// The channel's BYPASS and the slots' bypass buttons follow one shared flag, while MUTE has its
// own. A new button with tap confirmation has to be added here as well as in the constructor, or
// it keeps its old mode until the strip is rebuilt.
void RackChannelComponent::applyLivePreferences()
{
    populateRoutingCombos();
    bypassButton.setSingleTapMode (ButtonTapMode::bypassSingleTapFlag());
    muteButton.setSingleTapMode (ButtonTapMode::muteSingleTapFlag());

    for (auto& slot : slots)
        if (slot != nullptr)
            slot->getBypassButton().setSingleTapMode (ButtonTapMode::bypassSingleTapFlag());
}
} // namespace ko
