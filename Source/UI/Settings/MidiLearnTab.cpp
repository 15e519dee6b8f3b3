/*
 * Shows the MIDI mappings in a table and runs the dialog that learns them. Adding and re-learning
 * both go through showLearnDialog(), which passes -1 or the row to replace. The dialog turns the
 * chosen action into a target string, hands it to the manager and waits for either a change
 * message or its own timer. Both paths compare the manager's capture count with the one noted
 * before learning began, to tell a capture from a time-out. The table keeps no copy of the
 * mappings, so a change message only needs to make it read the manager again.
 */
#include "UI/Settings/MidiLearnTab.h"

#include "Foundation/TextNumbers.h"
#include "Live/MidiLearnManager.h"
#include "Live/PerformanceMode.h"
#include "Rack/RackEngine.h"

namespace ko
{
namespace
{
struct GlobalAction
{
    // The id is the untranslated key stored in a mapping's action text; the label is passed
    // through translate() only for display, so changing the language leaves mappings intact.
    const char* id;
    const char* label;
    bool perChannel;
};

// The actions a mapping can trigger. The main window's action handler reads the same ids;
// per-channel ones get ":" and the 0-based channel index appended.
constexpr GlobalAction kGlobalActions[] = {
    { "bypassAll", "Bypass All toggle", false }, { "muteAll", "Mute All toggle", false },
    { "tapTempo", "Tap Tempo", false },          { "channelMute", "Channel mute", true },
    { "channelBypass", "Channel bypass", true },
};
constexpr int numGlobalActions = (int) (sizeof (kGlobalActions) / sizeof (kGlobalActions[0]));

// Returns a pointer into the static table, or nullptr for an unknown id.
const GlobalAction* findAction (const juce::String& id)
{
    for (const auto& action : kGlobalActions)
        if (id == action.id)
            return &action;
    return nullptr;
}

// Splits the stored text at the first colon and looks up the part before it. For "channelMute"
// with channel index 2 the cell reads "Channel mute  (Ch 3)", since channels are stored from 0 but
// shown from 1. Text with an unknown id is shown unchanged, suffix included, so the row remains
// identifiable.
juce::String actionCellText (const juce::String& actionText)
{
    const int colon = actionText.indexOfChar (':');
    const auto id = colon >= 0 ? actionText.substring (0, colon) : actionText;
    const int index = colon >= 0 ? leadingInteger (actionText.substring (colon + 1)) : -1;

    const auto* action = findAction (id);
    if (action == nullptr)
        return actionText;

    auto text = juce::translate (action->label);
    if (action->perChannel && index >= 0)
        text << "  (Ch " << (index + 1) << ")";
    return text;
}

// Channel 0 stands for any channel and other values are shown as they are: a controller mapping
// with number 64 and channel 0 reads "CC #64 ch any".
juce::String sourceCellText (const MidiMapping& mapping)
{
    juce::String text (mapping.type == MidiMapping::controllerType ? "CC" : "Note");
    text << " #" << mapping.number << " ch ";
    if (mapping.channel == 0)
        text << "any";
    else
        text << mapping.channel;
    return text;
}

// Opens the dialog only in Config mode, or when the engine has no performance mode object;
// otherwise an alert is shown and nothing is learned. A replaceIndex of -1 asks for a new mapping.
void showLearnDialog (MidiLearnManager& manager, RackEngine& engine, int replaceIndex)
{
    if (engine.performanceMode != nullptr && engine.performanceMode->getMode() != PerformanceMode::Config)
    {
        PerformanceMode::showLockedAlert (juce::translate ("MIDI Learn"));
        return;
    }

    auto dialog = std::make_unique<LearnDialog> (manager, engine, replaceIndex);
    // The size has to be set before launching, because the window fits itself around its content.
    dialog->setSize (520, 320);

    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = juce::translate ("Learn MIDI mapping");
    options.dialogBackgroundColour = juce::Colour (0xFF1E1E2E);
    // Ownership passes to the launch options and from there to the window, which deletes the
    // dialog along with itself.
    options.content.setOwned (dialog.release());
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.useBottomRightCornerResizer = false;
    options.componentToCentreAround = nullptr;
    options.launchAsync();
}

void styleLabel (juce::Label& label, const juce::String& text, juce::Font font, juce::Colour colour)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (font);
    label.setColour (juce::Label::textColourId, colour);
}

// Takes `amount` from the top of `area`, never more than is left.
juce::Rectangle<int> takeTop (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromTop (juce::jmin (amount, area.getHeight()));
}

juce::Rectangle<int> takeBottom (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromBottom (juce::jmin (amount, area.getHeight()));
}

juce::Rectangle<int> takeLeft (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromLeft (juce::jmin (amount, area.getWidth()));
}

// The area less `x` on the left and right and `y` on the top and bottom, never negative.
juce::Rectangle<int> inset (juce::Rectangle<int> area, int x, int y)
{
    const int dx = juce::jmin (x, area.getWidth() / 2);
    const int dy = juce::jmin (y, area.getHeight() / 2);
    return area.reduced (dx, dy);
}
} // namespace

//==============================================================================
MidiLearnTab::MidiLearnTab (MidiLearnManager& managerToUse, RackEngine& engineToUse)
    : manager (managerToUse),
      engine (engineToUse)
{
    styleLabel (titleLabel, juce::translate ("MIDI control mappings"), juce::Font (18.0f, juce::Font::bold),
                juce::Colours::white);
    addAndMakeVisible (titleLabel);

    addButton.setButtonText (juce::translate ("Add mapping"));
    addButton.onClick = [this] { showLearnDialog (manager, engine, -1); };
    addAndMakeVisible (addButton);

    clearButton.setButtonText (juce::translate ("Clear all"));
    clearButton.onClick = [this] { manager.clearMappings(); };
    addAndMakeVisible (clearButton);

    // The columns can be dragged into another order, so cell code must go by column id and never
    // by position.
    constexpr int flags = juce::TableHeaderComponent::visible | juce::TableHeaderComponent::resizable
        | juce::TableHeaderComponent::draggable | juce::TableHeaderComponent::appearsOnColumnMenu
        | juce::TableHeaderComponent::sortable;
    auto& header = table.getHeader();
    header.addColumn (juce::translate ("Action"), actionColumn, 240, 120, -1, flags);
    header.addColumn (juce::translate ("MIDI source"), sourceColumn, 180, 100, -1, flags);
    header.addColumn (juce::translate ("Re-learn"), relearnColumn, 110, 80, -1, flags);
    header.addColumn (juce::translate ("Remove"), removeColumn, 100, 80, -1, flags);
    table.setHeaderHeight (28);
    table.setRowHeight (36);
    table.setColour (juce::ListBox::backgroundColourId, juce::Colour (0xFF181826));
    addAndMakeVisible (table);

    styleLabel (
        hintLabel,
        juce::translate ("Enable a MIDI input device in the Audio tab so the host can receive control messages."),
        juce::Font (12.0f, juce::Font::plain), juce::Colour (0xFF808080));
    addAndMakeVisible (hintLabel);

    manager.addChangeListener (this);
    table.updateContent();
    table.repaint();
}

MidiLearnTab::~MidiLearnTab()
{
    // Unregister before the members go, so that no change message reaches a destroyed table.
    manager.removeChangeListener (this);
}

void MidiLearnTab::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF1E1E2E));
}

void MidiLearnTab::resized()
{
    auto area = inset (getLocalBounds(), 16, 12);

    titleLabel.setBounds (takeTop (area, 38));
    takeTop (area, 6);
    auto buttons = takeTop (area, 32);
    addButton.setBounds (takeLeft (buttons, 140));
    takeLeft (buttons, 8);
    clearButton.setBounds (takeLeft (buttons, 120));
    takeTop (area, 8);

    // The hint is cut from the bottom before the table is placed, so the table takes all the
    // height in between.
    hintLabel.setBounds (takeBottom (area, 28));
    takeBottom (area, 4);
    table.setBounds (area);
}

// updateContent() picks up a new row count. The repaint is needed as well, because a re-learned
// mapping can change a row's text while the count stays the same.
void MidiLearnTab::changeListenerCallback (juce::ChangeBroadcaster*)
{
    table.updateContent();
    table.repaint();
}

int MidiLearnTab::getNumRows()
{
    return manager.getNumMappings();
}

void MidiLearnTab::paintRowBackground (juce::Graphics& g, int rowNumber, int, int, bool rowIsSelected)
{
    if (rowIsSelected)
        g.fillAll (juce::Colour (0xFF3A8CA8));
    else
        g.fillAll (juce::Colour ((rowNumber % 2) != 0 ? 0xFF262633 : 0xFF20202C));
}

void MidiLearnTab::paintCell (juce::Graphics& g, int rowNumber, int columnId, int width, int height, bool)
{
    // The other two columns hold button components, which draw themselves.
    if (columnId != actionColumn && columnId != sourceColumn)
        return;

    // A copy taken under the manager's lock; a row removed meanwhile comes back empty.
    const auto mapping = manager.getMapping (rowNumber);
    if (mapping.action.isEmpty())
        return;

    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (14.0f, juce::Font::plain));
    // Leaves 8 pixels of padding on each side; the final true ends text that is too long with an
    // ellipsis.
    g.drawText (cellText (mapping, columnId), 8, 0, width - 16, height, juce::Justification::centredLeft, true);
}

// The table hands over the cell's old component, and this method must either return it or delete
// it. Whatever is returned belongs to the table again.
juce::Component* MidiLearnTab::refreshComponentForCell (int rowNumber, int columnId, bool,
                                                        juce::Component* existingComponentToUpdate)
{
    if (columnId != relearnColumn && columnId != removeColumn)
    {
        delete existingComponentToUpdate;
        return nullptr;
    }

    auto* rowButton = dynamic_cast<MidiLearnRowButton*> (existingComponentToUpdate);
    // A button's caption and action are fixed by its column id at construction, so one made for
    // the other column cannot be reused. Deleting a null pointer here is harmless.
    if (rowButton == nullptr || rowButton->columnId != columnId)
    {
        delete existingComponentToUpdate;
        rowButton = new MidiLearnRowButton (*this, manager, engine, columnId);
    }

    // Set on every call, not just for new buttons: the table reuses components for other rows, and
    // a stale index would re-learn or remove the wrong mapping.
    rowButton->row = rowNumber;
    return rowButton;
}

juce::String MidiLearnTab::cellText (const MidiMapping& mapping, int columnId)
{
    if (columnId == actionColumn)
        return actionCellText (mapping.action);
    if (columnId == sourceColumn)
        return sourceCellText (mapping);
    return {};
}

//==============================================================================
MidiLearnRowButton::MidiLearnRowButton (MidiLearnTab&, MidiLearnManager& managerToUse, RackEngine& engineToUse,
                                        int columnIdToUse)
    : manager (managerToUse),
      engine (engineToUse),
      columnId (columnIdToUse)
{
    button.setButtonText (columnId == MidiLearnTab::relearnColumn ? juce::translate ("Re-learn")
                                                                  : juce::translate ("Remove"));
    button.onClick = [this] { clicked(); };
    addAndMakeVisible (button);
}

void MidiLearnRowButton::resized()
{
    button.setBounds (inset (getLocalBounds(), 4, 4));
}

// Acts on the row the table assigned last; a button that has not been given one yet does nothing.
void MidiLearnRowButton::clicked()
{
    if (row < 0)
        return;

    if (columnId == MidiLearnTab::relearnColumn)
        showLearnDialog (manager, engine, row);
    else
        manager.removeMapping (row); // out of range does nothing; else saves and notifies
}

//==============================================================================
LearnDialog::LearnDialog (MidiLearnManager& managerToUse, RackEngine& engineToUse, int replaceIndexToUse)
    : manager (managerToUse),
      engine (engineToUse),
      replaceIndex (replaceIndexToUse)
{
    const juce::Font bodyFont (14.0f, juce::Font::plain);

    styleLabel (instructionsLabel,
                juce::translate ("1. Pick the host action you want to control.\n2. Click \"Listen for MIDI\" and "
                                 "press a key, pad or pedal."),
                bodyFont, juce::Colour (0xFFD3D3D3));
    instructionsLabel.setJustificationType (juce::Justification::topLeft);
    addAndMakeVisible (instructionsLabel);

    styleLabel (actionLabel, juce::translate ("Action:"), bodyFont, juce::Colours::white);
    addAndMakeVisible (actionLabel);

    // Ids start at 1 because a combo box reports 0 when nothing is selected; everything that reads
    // the selection subtracts 1 to index kGlobalActions.
    for (int i = 0; i < numGlobalActions; ++i)
        actionCombo.addItem (juce::translate (kGlobalActions[i].label), i + 1);
    actionCombo.setSelectedId (1, juce::dontSendNotification);
    actionCombo.onChange = [this]
    {
        const int id = actionCombo.getSelectedId();
        if (id >= 1 && id <= numGlobalActions)
            updateChannelControls();
    };
    addAndMakeVisible (actionCombo);

    styleLabel (channelLabel, juce::translate ("Channel:"), bodyFont, juce::Colours::white);
    addAndMakeVisible (channelLabel);

    const int numChannels = engine.channels.size();
    for (int i = 1; i <= numChannels; ++i)
        channelCombo.addItem (juce::translate ("Channel") + " " + juce::String (i), i);
    // Without channels the selection stays at 0, which listen() refuses for per-channel actions;
    // global actions can still be learned.
    if (numChannels > 0)
        channelCombo.setSelectedId (1, juce::dontSendNotification);
    addAndMakeVisible (channelCombo);

    listenButton.setButtonText (juce::translate ("Listen for MIDI"));
    listenButton.onClick = [this] { listen(); };
    addAndMakeVisible (listenButton);

    styleLabel (statusLabel, juce::translate ("Waiting..."), juce::Font (14.0f, juce::Font::bold),
                juce::Colour (0xFFD4A300));
    statusLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (statusLabel);

    cancelButton.setButtonText (juce::translate ("Cancel"));
    cancelButton.onClick = [this] { cancel(); };
    addAndMakeVisible (cancelButton);

    manager.addChangeListener (this);
    // The initial selection was made silently, so the channel controls have to be matched to it by
    // hand.
    updateChannelControls();
}

// Also covers closing with Escape or the title bar, which bypasses cancel(). The listener goes
// before learning is cancelled, so a change message from that cannot reach a dialog being
// destroyed.
LearnDialog::~LearnDialog()
{
    stopTimer();
    manager.removeChangeListener (this);
    manager.cancelLearning(); // nothing when learning already ended
}

void LearnDialog::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF1E1E2E));
}

void LearnDialog::resized()
{
    auto area = getLocalBounds().reduced (juce::jmin (16, getWidth() / 2, getHeight() / 2));

    instructionsLabel.setBounds (takeTop (area, 50));
    takeTop (area, 10);
    auto actionRow = takeTop (area, 32);
    actionLabel.setBounds (takeLeft (actionRow, 90));
    actionCombo.setBounds (takeLeft (actionRow, 300));
    takeTop (area, 6);
    auto channelRow = takeTop (area, 32);
    channelLabel.setBounds (takeLeft (channelRow, 90));
    channelCombo.setBounds (takeLeft (channelRow, 200));
    takeTop (area, 12);
    listenButton.setBounds (inset (takeTop (area, 40), 60, 0));
    takeTop (area, 4);
    statusLabel.setBounds (takeTop (area, 36));

    const int w = juce::jmin (140, area.getWidth());
    const int h = juce::jmin (36, area.getHeight());
    // Anchored to the bottom right corner of the space left over, and shrunk when that space is
    // too small.
    cancelButton.setBounds (area.getRight() - w, area.getBottom() - h, w, h);
}

void LearnDialog::updateChannelControls()
{
    const int index = actionCombo.getSelectedId() - 1;
    // With no selection the index is -1; the range check comes first so the table is not read out
    // of bounds.
    const bool perChannel = juce::isPositiveAndBelow (index, numGlobalActions) && kGlobalActions[index].perChannel;
    channelLabel.setEnabled (perChannel);
    channelCombo.setEnabled (perChannel);
}

// Builds the target the manager will store, for example "channelMute:2" for channel item 3, then
// locks the choices, since changing them afterwards would not alter the target already passed on.
void LearnDialog::listen()
{
    const int actionId = actionCombo.getSelectedId();
    if (actionId <= 0 || actionId > numGlobalActions)
        return;

    const auto& action = kGlobalActions[actionId - 1];
    juce::String target (action.id);
    if (action.perChannel)
    {
        const int channelId = channelCombo.getSelectedId();
        if (channelId <= 0)
            return; // the rack has no channel to bind
        target << ":" << (channelId - 1);
    }

    // Must be read before learning starts. A control captured in between would otherwise be part
    // of the baseline and later be taken for a time-out.
    capturesAtListen = manager.getCaptureCount();
    manager.startLearning (target, replaceIndex);

    statusLabel.setText (juce::translate ("Listening - press your MIDI control..."), juce::dontSendNotification);
    listenButton.setEnabled (false);
    actionCombo.setEnabled (false);
    channelCombo.setEnabled (false);
    // The running timer doubles as the "listening" state that changeListenerCallback() checks.
    startTimer (listenTimeoutMs);
}

void LearnDialog::timerCallback()
{
    // Timers repeat, so this one is stopped to fire once. Stopping it before cancelLearning() also
    // means that a change message caused by the cancel is ignored.
    stopTimer();

    // A control captured just before this tick has already ended learning, and its change
    // message may still be on its way: that is a capture, not a time-out.
    if (manager.getCaptureCount() != capturesAtListen)
    {
        close();
        return;
    }

    manager.cancelLearning();
    showTimedOut();
}

void LearnDialog::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Messages matter only while this dialog is listening and once learning has ended; other
    // changes to the mappings in the meantime are passed over.
    if (! isTimerRunning() || manager.isLearning())
        return;

    stopTimer();

    // If the count was 4 at the start, 5 closes the dialog and 4 reports a time-out. Testing for a
    // difference rather than a larger value still works when the unsigned count wraps to 0.
    if (manager.getCaptureCount() != capturesAtListen)
        close();
    else
        showTimedOut(); // learning ended without a capture: the manager's own time-out
}

void LearnDialog::showTimedOut()
{
    statusLabel.setText (juce::translate ("Timed out - try again."), juce::dontSendNotification);
    listenButton.setEnabled (true);
    actionCombo.setEnabled (true);
    // Not simply enabled like the others: the channel box must stay disabled when the selected
    // action is a global one.
    updateChannelControls();
}

// Works whether or not the dialog is listening. close() stops the timer, so a change message
// arriving later is not reported as a time-out.
void LearnDialog::cancel()
{
    manager.cancelLearning();
    close();
}

void LearnDialog::close()
{
    stopTimer();
    // Ending the modal state dismisses the window, and the dialog inside it is deleted later, not
    // within this call. Without a parent window only the timer is stopped.
    if (auto* window = findParentComponentOfClass<juce::DialogWindow>())
        window->exitModalState (0);
}
} // namespace ko
