/*
 * Fills the input and output selectors of a channel strip, shows the current routes in them and
 * writes the user's picks back to the channel's active routing. populateRoutingCombos rebuilds it
 * all in a fixed order: detach the handlers, read the device's channel names, fill the lists
 * without hidden channels, park or restore routes, select the current ones, then attach the
 * handlers again. An input pick is also copied to the matching output unless Alt was held. Device
 * channels count from zero, -1 means no route, and a channel's item id is its number plus 2.
 */
#include "UI/Channel/RackChannelComponent.h"

#include "Rack/RackChannel.h"
#include "Rack/RackEngine.h"
#include "UI/Settings/ChannelRoutingVisibility.h"

namespace ko
{
namespace
{
// A JUCE ComboBox reserves id 0 for "nothing selected", so "(none)" takes 1 and device channels
// start at 2.
constexpr int noneId = 1;
// Far above the ids of real channels, so the keypad entry cannot be mistaken for one of them.
constexpr int keypadId = 1000000;
// Number of entries offered when the device gives no channel names, so that routes can still be
// viewed and set without one.
constexpr int channelsWithoutDevice = 128;
// Up to 32 visible channels are listed directly; from 33 on they are split into submenus of 16.
constexpr int flatMenuLimit = 32;
constexpr int keypadThreshold = 7;
constexpr int submenuBlock = 16;

bool isHidden (int deviceChannel, bool input)
{
    // The mask has one bit for each of the channels 0 to 63, so higher channels count as visible.
    // The test also keeps the shift below 64, since shifting a 64-bit value further is undefined.
    if (deviceChannel < 0 || deviceChannel >= 64)
        return false;

    const auto mask = (std::uint64_t) (input ? ChannelRoutingVisibility::hiddenInputsMask()
                                             : ChannelRoutingVisibility::hiddenOutputsMask())
                          .load();
    // Bit 0 belongs to channel 0, so a mask of binary 101 hides channels 0 and 2.
    return (mask >> deviceChannel) & 1u;
}

// True when at least one channel of the block is hidden. A stereo route starting at 4 tests
// channels 4 and 5.
bool anyHidden (int first, int width, bool input)
{
    for (int c = first; c < first + width; ++c)
        if (isHidden (c, input))
            return true;

    return false;
}

// Channel 0 becomes id 2 and any negative channel becomes noneId. channelFor is the inverse.
int idFor (int deviceChannel)
{
    return deviceChannel >= 0 ? deviceChannel + 2 : noneId;
}

// Ids 0 and 1 both mean no route. The keypad id must be handled before calling this, or it would
// come out as channel 999998.
int channelFor (int id)
{
    return id >= 2 ? id - 2 : -1;
}

// "(none)" is white because it is a valid choice. A channel at or past the device's count is grey,
// and with a count of 0 that applies to every real channel.
juce::Colour routeColour (int deviceChannel, int deviceCount)
{
    return deviceChannel < 0 || deviceChannel < deviceCount ? juce::Colours::white : juce::Colours::grey;
}
} // namespace

// Builds the one-based number followed by the port name without its trailing bracket and number.
// For index 2, "Analog 3 (Device)" is cut to "Analog 3", then to "Analog", and the entry reads "3
// Analog".
juce::String routingEntryLabel (int index, const juce::StringArray& names)
{
    const juce::String number (index + 1);

    // A channel without a name still gets an entry, so index 5 with an empty list reads "6 (no
    // device)".
    if (index < 0 || index >= names.size())
        return number + " " + juce::translate ("(no device)");

    auto name = names[index].trim();

    if (name.endsWith (")") && name.contains ("("))
        name = name.upToLastOccurrenceOf ("(", false, false).trim();

    // The length is kept so that separators are trimmed only if a digit was really removed; a name
    // such as "Mic_" keeps its underscore.
    const auto withNumber = name.length();

    // isDigit can also accept digits of other scripts, so the limit of 128 restricts the stripping
    // to ASCII.
    while (name.isNotEmpty() && juce::CharacterFunctions::isDigit (name.getLastCharacter())
           && name.getLastCharacter() < 128)
        name = name.dropLastCharacters (1);

    // The entry starts with the number already: a separator that joined the port's own
    // number to its name (JACK's "capture_5") goes with that number.
    if (name.length() < withNumber)
        name = name.trimCharactersAtEnd ("_-.:# ");

    name = name.trim();
    // A port named only "7" has nothing left after the stripping, so the number stands alone.
    return name.isEmpty() ? number : number + " " + name;
}

//==============================================================================
void RackChannelComponent::fillCombo (juce::ComboBox& combo, const juce::StringArray& names, int menuCount,
                                      bool isInput)
{
    combo.addItem (juce::translate ("(none)"), noneId);

    juce::Array<int> visible;

    for (int c = 0; c < menuCount; ++c)
        if (! isHidden (c, isInput))
            visible.add (c);

    // The keypad entry appears from 8 visible channels on.
    if (visible.size() > keypadThreshold)
        combo.addItem (juce::translate ("Search channel (keypad)..."), keypadId);

    if (visible.size() <= flatMenuLimit)
    {
        for (const int c : visible)
            combo.addItem (routingEntryLabel (c, names), idFor (c));

        return;
    }

    // Blocks follow device positions, not positions among the visible channels, so hiding one
    // channel does not move the others to another submenu. With 40 channels the submenus are
    // "1-16", "17-32" and "33-40".
    for (int blockStart = 0; blockStart < menuCount; blockStart += submenuBlock)
    {
        juce::PopupMenu block;

        for (const int c : visible)
            if (c >= blockStart && c < blockStart + submenuBlock)
                block.addItem (idFor (c), routingEntryLabel (c, names));

        // If the whole block is hidden, no empty submenu is added.
        if (block.getNumItems() == 0)
            continue;

        const int last = juce::jmin (menuCount, blockStart + submenuBlock);
        combo.getRootMenu()->addSubMenu (juce::String (blockStart + 1) + "-" + juce::String (last), block, true);
    }
}

// Takes a route out of use while one of its channels is hidden and brings it back later. For a
// stereo route at 4, hiding channel 5 stores 4 as parked and sets the route to -1; once both
// channels are visible again, 4 becomes the route and parked returns to -1.
void RackChannelComponent::parkOrRestore (bool inputs, int)
{
    auto& path = channel.activeRouting();
    auto& first = inputs ? path.firstInputCh : path.firstOutputCh;
    auto& parked = inputs ? path.parkedInputCh : path.parkedOutputCh;
    const int width = channel.numChannels;

    const auto setFirst = [this, inputs] (int c)
    {
        if (inputs)
            channel.setFirstInputChannel (c);
        else
            channel.setFirstOutputChannel (c);
    };

    if (first.load() >= 0)
    {
        if (anyHidden (first.load(), width, inputs))
        {
            // The route has to be copied before setFirst overwrites it with -1.
            parked = first.load();
            setFirst (-1);
        }
    }
    else if (parked.load() >= 0 && ! anyHidden (parked.load(), width, inputs))
    {
        // Reached only while there is no current route, so a parked value does not replace one
        // chosen in the meantime.
        setFirst (parked.load());
        parked = -1;
    }
}

// Shows a route without treating it as a pick, which is why nothing is notified.
void RackChannelComponent::selectRouting (juce::ComboBox& combo, int deviceChannel, const juce::StringArray& names,
                                          int deviceCount)
{
    const int id = idFor (deviceChannel);

    // The route may be missing from the list because it is hidden or lies beyond the device's
    // channels. An extra entry lets the combo still show it instead of appearing blank.
    if (deviceChannel >= 0 && combo.indexOfItemId (id) < 0)
        combo.addItem (routingEntryLabel (deviceChannel, names), id);

    combo.setSelectedId (id, juce::dontSendNotification);
    combo.setColour (juce::ComboBox::textColourId,
                     deviceChannel >= 0 && (deviceCount == 0 || deviceChannel >= deviceCount) ? juce::Colours::grey
                                                                                              : juce::Colours::white);
}

void RackChannelComponent::populateRoutingCombos()
{
    const bool stereo = channel.type == RackChannel::stereo;
    juce::ComboBox* combos[] = { &inputComboL, &inputComboR, &outputComboL, &outputComboR };

    for (auto* combo : combos)
    {
        // Handlers are detached before the lists change, so no pick handler can run on a
        // half-filled combo.
        combo->onChange = nullptr;
        combo->clear (juce::dontSendNotification);
    }

    juce::StringArray inputNames, outputNames;

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        inputNames = device->getInputChannelNames();
        outputNames = device->getOutputChannelNames();
    }

    const int deviceInputs = inputNames.size();
    const int deviceOutputs = outputNames.size();
    const int inputMenuCount = deviceInputs > 0 ? deviceInputs : channelsWithoutDevice;
    const int outputMenuCount = deviceOutputs > 0 ? deviceOutputs : channelsWithoutDevice;

    fillCombo (inputComboL, inputNames, inputMenuCount, true);
    fillCombo (outputComboL, outputNames, outputMenuCount, false);

    if (stereo)
    {
        fillCombo (inputComboR, inputNames, inputMenuCount, true);
        fillCombo (outputComboR, outputNames, outputMenuCount, false);
    }

    // Builds the keypad's list with the same filter as fillCombo. The two arrays run in parallel:
    // labels[i] describes the device channel in indices[i].
    const auto collectVisible = [] (const juce::StringArray& names, int menuCount, bool input)
    {
        VisibleChannels visible;

        for (int c = 0; c < menuCount; ++c)
        {
            if (isHidden (c, input))
                continue;

            visible.indices.add (c);
            visible.labels.add (routingEntryLabel (c, names));
        }

        return visible;
    };

    const auto visibleInputs = collectVisible (inputNames, inputMenuCount, true);
    const auto visibleOutputs = collectVisible (outputNames, outputMenuCount, false);

    // Has to come before the selections below; otherwise the combos would show a route that is
    // parked a moment later.
    parkOrRestore (true, deviceInputs);
    parkOrRestore (false, deviceOutputs);

    const auto& path = channel.activeRouting();
    const bool linked = channel.monoInputLink.load();

    selectRouting (inputComboL, path.firstInputCh.load(), inputNames, deviceInputs);
    selectRouting (outputComboL, path.firstOutputCh.load(), outputNames, deviceOutputs);

    if (stereo)
    {
        // While the inputs are linked, the right combo shows the left input; the stored right
        // input is left unchanged.
        selectRouting (inputComboR, linked ? path.firstInputCh.load() : path.secondInputCh.load(), inputNames,
                       deviceInputs);
        selectRouting (outputComboR, path.secondOutputCh.load(), outputNames, deviceOutputs);
    }

    // The handlers hold copies of the names, counts and visible channels as they are now, so a
    // change of device or visibility needs another run of this method. Input handlers also carry
    // the output data because their picks are mirrored.
    inputComboL.onChange = [this, deviceInputs, outputNames, deviceOutputs, visibleInputs]
    { onInputPick (deviceInputs, outputNames, deviceOutputs, visibleInputs); };
    outputComboL.onChange = [this, deviceOutputs, visibleOutputs] { onOutputPick (deviceOutputs, visibleOutputs); };

    if (stereo)
    {
        inputComboR.onChange = [this, deviceInputs, outputNames, deviceOutputs, visibleInputs]
        { onInputRightPick (deviceInputs, outputNames, deviceOutputs, visibleInputs); };
        outputComboR.onChange
            = [this, deviceOutputs, visibleOutputs] { onOutputRightPick (deviceOutputs, visibleOutputs); };
    }

    inputComboL.setEnabled (true);
    outputComboL.setEnabled (true);
    // A linked right input follows the left one and cannot be picked separately.
    inputComboR.setEnabled (stereo && ! linked);
    outputComboR.setEnabled (stereo);
    inputComboR.setVisible (stereo);
    outputComboR.setVisible (stereo);
    monoLinkDot.setVisible (stereo);
    monoLinkDot.setToggleState (linked, juce::dontSendNotification);
}

//==============================================================================
void RackChannelComponent::openKeypadSearch (juce::ComboBox& combo, const juce::String& title,
                                             const VisibleChannels& visible)
{
    juce::Component::SafePointer<juce::ComboBox> safeCombo (&combo);
    juce::Component::SafePointer<RackChannelComponent> safeStrip (this);

    // The keypad opens from a later message, after the combo's own change callback has finished.
    // Strip and combo may be gone by then, so both are tested first.
    juce::MessageManager::callAsync (
        [safeCombo, safeStrip, title, labels = visible.labels, indices = visible.indices]
        {
            if (safeCombo == nullptr || safeStrip == nullptr)
                return;

            auto* host = safeStrip->findParentComponentOfClass<ChannelNumberPadHost>();

            if (host == nullptr)
                return;

            // The index handed back is taken as a device channel, not as a position in the list:
            // channel 9 selects id 11, as idFor would.
            host->showChannelNumberPad (title, labels, indices, safeCombo->getScreenBounds(),
                                        [safeCombo] (int index)
                                        {
                                            // The pick handler runs at once, as for a menu pick.
                                            if (safeCombo != nullptr)
                                                safeCombo->setSelectedId (index + 2, juce::sendNotificationSync);
                                        });
        });
}

void RackChannelComponent::onInputPick (int deviceInputs, const juce::StringArray& outputNames, int deviceOutputs,
                                        const VisibleChannels& visible)
{
    if (! isChannelInRack())
        return;

    const int id = inputComboL.getSelectedId();

    if (id == keypadId)
    {
        // The keypad entry is a command, not a route. The combo goes back to the current route
        // first, so it does not keep showing the command if the keypad is closed without a pick.
        inputComboL.setSelectedId (idFor (channel.getFirstInputCh()), juce::dontSendNotification);
        openKeypadSearch (inputComboL, juce::translate ("Input"), visible);
        return;
    }

    const int picked = channelFor (id);
    channel.setFirstInputChannel (picked);
    // An explicit pick, "(none)" included, drops the parked route, so that making channels visible
    // later cannot undo the user's choice.
    channel.activeRouting().parkedInputCh = -1;
    inputComboL.setColour (juce::ComboBox::textColourId, routeColour (picked, deviceInputs));

    const bool linked = channel.monoInputLink.load();

    if (linked)
        inputComboR.setSelectedId (id, juce::dontSendNotification);

    // The flag is read and cleared in one go, so Alt affects a single pick. The keypad branch
    // returns before this point and leaves the flag for the pick that follows.
    const bool alt = inputComboL.altHeld;
    inputComboL.altHeld = false;

    if (! alt)
    {
        mirrorInputPickToOutput (outputComboL, false, picked, outputNames, deviceOutputs);

        // With linked inputs the right output takes the next channel: input 4 gives outputs 4 and
        // 5. "(none)" has to stay -1, since adding 1 would select channel 0. Without the link, the
        // right output is left alone.
        if (channel.type == RackChannel::stereo && linked)
            mirrorInputPickToOutput (outputComboR, true, picked >= 0 ? picked + 1 : -1, outputNames, deviceOutputs);
    }

    markSessionModified();
}

// Works like the input pick but mirrors nothing, so an output can be changed afterwards without
// moving the input.
void RackChannelComponent::onOutputPick (int deviceOutputs, const VisibleChannels& visible)
{
    if (! isChannelInRack())
        return;

    const int id = outputComboL.getSelectedId();

    if (id == keypadId)
    {
        outputComboL.setSelectedId (idFor (channel.getFirstOutputCh()), juce::dontSendNotification);
        openKeypadSearch (outputComboL, juce::translate ("Output"), visible);
        return;
    }

    const int picked = channelFor (id);
    channel.setFirstOutputChannel (picked);
    channel.activeRouting().parkedOutputCh = -1;
    outputComboL.setColour (juce::ComboBox::textColourId, routeColour (picked, deviceOutputs));
    markSessionModified();
}

void RackChannelComponent::onInputRightPick (int deviceInputs, const juce::StringArray& outputNames, int deviceOutputs,
                                             const VisibleChannels& visible)
{
    if (! isChannelInRack())
        return;

    auto& path = channel.activeRouting();
    const int id = inputComboR.getSelectedId();

    if (id == keypadId)
    {
        inputComboR.setSelectedId (idFor (path.secondInputCh.load()), juce::dontSendNotification);
        openKeypadSearch (inputComboR, juce::translate ("Input") + " R", visible);
        return;
    }

    const int picked = channelFor (id);

    if (picked != path.secondInputCh.load())
    {
        // The right channel is written directly into the path under the engine's callback lock,
        // whereas the left one goes through a setter of the channel. The lock is taken only if the
        // value really changes.
        const juce::ScopedLock lock (engine->getCallbackLock());
        path.secondInputCh = picked;
    }

    inputComboR.setColour (juce::ComboBox::textColourId, routeColour (picked, deviceInputs));

    const bool alt = inputComboR.altHeld;
    inputComboR.altHeld = false;

    // The right input is mirrored to the same channel number on the right output; the left side is
    // not touched.
    if (! alt)
        mirrorInputPickToOutput (outputComboR, true, picked, outputNames, deviceOutputs);

    markSessionModified();
}

void RackChannelComponent::onOutputRightPick (int deviceOutputs, const VisibleChannels& visible)
{
    if (! isChannelInRack())
        return;

    auto& path = channel.activeRouting();
    const int id = outputComboR.getSelectedId();

    if (id == keypadId)
    {
        outputComboR.setSelectedId (idFor (path.secondOutputCh.load()), juce::dontSendNotification);
        openKeypadSearch (outputComboR, juce::translate ("Output") + " R", visible);
        return;
    }

    const int picked = channelFor (id);

    if (picked != path.secondOutputCh.load())
    {
        // Takes the same lock as the right input pick, and again only for a real change.
        const juce::ScopedLock lock (engine->getCallbackLock());
        path.secondOutputCh = picked;
    }

    outputComboR.setColour (juce::ComboBox::textColourId, routeColour (picked, deviceOutputs));
    markSessionModified();
}

// Stores an input pick as the output route and updates the output combo to match. The route is
// stored even if the device has fewer outputs: input 10 on a device with 8 outputs adds a grey "11
// (no device)" entry.
void RackChannelComponent::mirrorInputPickToOutput (juce::ComboBox& outputCombo, bool rightSide, int deviceChannel,
                                                    const juce::StringArray& outputNames, int deviceOutputCount)
{
    auto& path = channel.activeRouting();

    if (! rightSide)
    {
        channel.setFirstOutputChannel (deviceChannel);
        // The mirrored route replaces a parked one just as a direct output pick does.
        path.parkedOutputCh = -1;
    }
    else if (deviceChannel != path.secondOutputCh.load())
    {
        const juce::ScopedLock lock (engine->getCallbackLock());
        path.secondOutputCh = deviceChannel;
    }

    const int id = idFor (deviceChannel);

    if (deviceChannel >= 0 && outputCombo.indexOfItemId (id) < 0)
        outputCombo.addItem (routingEntryLabel (deviceChannel, outputNames), id);

    // No notification, so the output's own pick handler does not run a second time for the same
    // change.
    outputCombo.setSelectedId (id, juce::dontSendNotification);
    outputCombo.setColour (juce::ComboBox::textColourId, routeColour (deviceChannel, deviceOutputCount));
    markSessionModified();
}
} // namespace ko
