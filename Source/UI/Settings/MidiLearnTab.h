#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "Live/MidiMapping.h"

namespace ko
{
class MidiLearnManager;
class RackEngine;

/** The "MIDI Control" page of the settings window: the list of MIDI mappings with a learn
    dialog to add one or to give one a new control, and buttons to remove one or all.

    The mappings live in the MIDI learn manager; every row is read from it when drawn, and
    each change message of the manager refreshes the table. Message thread only. */
class MidiLearnTab : public juce::Component, public juce::ChangeListener, public juce::TableListBoxModel
{
public:
    enum ColumnIds
    {
        actionColumn = 1,
        sourceColumn = 2,
        relearnColumn = 3,
        removeColumn = 4
    };

    MidiLearnTab (MidiLearnManager& manager, RackEngine& engine);
    ~MidiLearnTab() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    int getNumRows() override;
    void paintRowBackground (juce::Graphics&, int rowNumber, int width, int height, bool rowIsSelected) override;
    void paintCell (juce::Graphics&, int rowNumber, int columnId, int width, int height, bool rowIsSelected) override;
    juce::Component* refreshComponentForCell (int rowNumber, int columnId, bool isRowSelected,
                                              juce::Component* existingComponentToUpdate) override;

    /** What the "Action" and "MIDI source" cells show for a mapping; empty for other columns. */
    static juce::String cellText (const MidiMapping& mapping, int columnId);

    MidiLearnManager& manager;
    RackEngine& engine;

    juce::Label titleLabel;
    juce::TextButton addButton;
    juce::TextButton clearButton;
    juce::TableListBox table { "midiLearnTab", this };
    juce::Label hintLabel;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiLearnTab)
};

/** The "Re-learn" or "Remove" button in a row of the mapping table. */
class MidiLearnRowButton : public juce::Component
{
public:
    MidiLearnRowButton (MidiLearnTab& tab, MidiLearnManager& manager, RackEngine& engine, int columnId);

    void resized() override;

    MidiLearnManager& manager;
    RackEngine& engine;
    const int columnId;
    juce::TextButton button;
    int row = -1; // the mapping's index; -1 until the table assigns a row

private:
    void clicked();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiLearnRowButton)
};

/** The dialog that learns one mapping: pick an action (and a channel for the per-channel
    ones), press "Listen for MIDI", then move a control. A capture closes it; ten seconds
    without one put it back to the choice with a time-out message. */
class LearnDialog : public juce::Component, public juce::ChangeListener, public juce::Timer
{
public:
    static constexpr int listenTimeoutMs = 10000;

    LearnDialog (MidiLearnManager& manager, RackEngine& engine, int replaceIndex);
    ~LearnDialog() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    /** The "Listen for MIDI" click. */
    void listen();
    /** The "Cancel" click. */
    void cancel();

    MidiLearnManager& manager;
    RackEngine& engine;
    const int replaceIndex;

    juce::Label instructionsLabel;
    juce::Label actionLabel;
    juce::ComboBox actionCombo;
    juce::Label channelLabel;
    juce::ComboBox channelCombo;
    juce::TextButton listenButton;
    juce::Label statusLabel;
    juce::TextButton cancelButton;

private:
    void updateChannelControls();
    void showTimedOut();
    void close();

    // The manager's capture count when listening started: a different count once learning
    // has ended means a control was captured rather than the learning cancelled.
    unsigned int capturesAtListen = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LearnDialog)
};
} // namespace ko
