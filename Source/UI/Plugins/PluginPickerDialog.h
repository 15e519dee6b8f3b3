#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "UI/Main/TouchKeyboard.h"

#include <functional>
#include <memory>

namespace ko
{
/** The plugin picker: a searchable table of plugins, confirmed with Return, a double
    click or Load. Shown as a floating, movable, resizable panel inside the main window
    (setPanelMode); the host owns it and deletes it when asked through onClose.

    The picker never loads anything itself: it hands the chosen plugin to its chosen
    callback and closes. While the search box is empty the five most used plugins head the
    list; typing filters and orders the rows by relevance. Rows dragged out of it carry
    "koplug:" + the plugin's catalogue identifier (never a path), which insert slots accept.
    Message thread only. */
class PluginPickerDialog : public juce::Component, public juce::TextEditor::Listener, public juce::TableListBoxModel
{
public:
    using Chosen = std::function<void (const juce::PluginDescription&)>;
    using Latency = std::function<int (const juce::PluginDescription&)>;

    enum ColumnId
    {
        nameColumn = 1,
        manufacturerColumn = 2,
        typeColumn = 3,
        latencyColumn = 4,
        formatColumn = 5
    };

    /** latency may be empty: then there is no Latency column. */
    PluginPickerDialog (const juce::Array<juce::PluginDescription>& plugins, Chosen chosen, Latency latency);
    ~PluginPickerDialog() override;

    /** Turns the picker into a titled panel that can be dragged and resized. */
    void setPanelMode (const juce::String& title);
    bool isPanelMode() const noexcept { return panelMode; }

    /** Called whenever the picker closes (after a choice, Cancel, Esc, the close button). */
    std::function<void()> onClose;

    /** Recomputes the visible rows from the search text and selects the first. */
    void rebuildFilter();
    void applyCurrentSort();

    /** Hands the selected (else the first visible) row to the chosen callback, then closes.
        Nothing without a visible row. */
    void confirmSelection();

    /** Asks the host to close the picker (Cancel, Esc, the close button, after a choice). */
    void closePicker();

    //==============================================================================
    int getNumRows() override;
    void paintRowBackground (juce::Graphics&, int row, int width, int height, bool selected) override;
    void paintCell (juce::Graphics&, int row, int columnId, int width, int height, bool selected) override;
    void selectedRowsChanged (int lastRowSelected) override;
    void cellClicked (int row, int columnId, const juce::MouseEvent&) override;
    void cellDoubleClicked (int row, int columnId, const juce::MouseEvent&) override;
    void sortOrderChanged (int newSortColumnId, bool isForwards) override;
    void returnKeyPressed (int lastRowSelected) override;
    juce::var getDragSourceDescription (const juce::SparseSet<int>& rows) override;

    void textEditorTextChanged (juce::TextEditor&) override;
    void textEditorReturnKeyPressed (juce::TextEditor&) override;
    void textEditorEscapeKeyPressed (juce::TextEditor&) override;

    bool keyPressed (const juce::KeyPress&) override;
    /** Until the search field has held the focus once, focus given to the picker as a
        whole (as its host brings it to the front) goes on to the search field at once:
        keys typed right after it opened are the search. */
    void focusGained (FocusChangeType) override;
    void focusOfChildComponentChanged (FocusChangeType) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    //==============================================================================
    /** Column widths (name, format, manufacturer, type, latency) for a table of the given
        width, before the header stretches them to fit; latency is 0 without that column. */
    struct ColumnWidths
    {
        int name = 0, format = 0, manufacturer = 0, type = 0, latency = 0;
    };
    static ColumnWidths columnWidthsFor (int tableWidth, bool hasLatencyColumn);

    /** The latency cell for a latency in samples: milliseconds at 48 kHz, or "n/a". */
    static juce::String latencyText (int samples);

    /** What the cell shows, as painted. */
    juce::String getCellText (int row, int columnId) const;

    // Read by the hosting code and by tests.
    const juce::Array<juce::PluginDescription>& getVisibleRows() const noexcept { return visibleRows; }
    bool hasSelection() const noexcept { return hasSelectedDescription; }
    const juce::PluginDescription& getSelectedDescription() const noexcept { return selectedDescription; }
    juce::String getTitle() const { return titleLabel.getText(); }
    juce::TextEditor& getSearchField() noexcept { return searchField; }
    juce::Button& getClearSearchButton() noexcept { return clearButton; }
    TouchKeyboard& getTouchKeyboard() noexcept { return touchKeyboard; }
    /** Shows or hides the touch keyboard, as a tap on the search field does. */
    void toggleTouchKeyboard() { tapToggler.onTap(); }
    juce::TableListBox& getTable() noexcept { return table; }
    juce::Label& getHint() noexcept { return hintLabel; }
    int getPinnedCount() const noexcept { return pinnedCount; }

private:
    juce::String cellText (const juce::PluginDescription&, int columnId) const;
    void selectRow (int row);

    bool panelMode = false;
    juce::Label titleLabel;
    juce::TextButton closeButton { "X" };
    juce::ComponentDragger dragger;
    juce::ComponentBoundsConstrainer constrainer;
    std::unique_ptr<juce::ResizableCornerComponent> resizer;
    juce::Label hintLabel;
    juce::TextEditor searchField;
    juce::TextButton clearButton { "X" };
    TouchKeyboard touchKeyboard { searchField };
    TouchKeyboard::TapToggler tapToggler;
    juce::TableListBox table { "pluginPickerTable", this };
    juce::TextButton loadButton;
    juce::TextButton cancelButton;

    juce::Array<juce::PluginDescription> allCandidates;
    juce::Array<juce::PluginDescription> visibleRows;
    juce::PluginDescription selectedDescription;
    bool hasSelectedDescription = false;
    int pinnedCount = 0;
    bool searchFieldWasFocused = false;
    Chosen chosen;
    Latency latency;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginPickerDialog)
};
} // namespace ko
