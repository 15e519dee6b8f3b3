/*
 * Lists plugins in a table, narrows and orders them as the user types, and hands the picked one to
 * a callback. A change of search text runs rebuildFilter(), which refills visibleRows from
 * allCandidates: ranked matches for a query, or the whole list through applyCurrentSort() when
 * there is none. Painting, selecting, dragging and confirming all read visibleRows, so a change to
 * it must be followed by table.updateContent() and a fresh selectedDescription. Return, double
 * click and Load all end in confirmSelection(), which calls the callback and then closePicker(),
 * where the host may delete the picker.
 */
#include "UI/Plugins/PluginPickerDialog.h"

#include "Catalogue/PluginRanking.h"
#include "UI/Plugins/PluginUsageStats.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace ko
{
namespace
{
// An upper limit: a most used plugin that is missing from the list gives up its place, and the
// sixth most used does not move up.
constexpr int mostUsedShownFirst = 5;

bool isAudioUnit (const juce::PluginDescription& d)
{
    return d.pluginFormatName.equalsIgnoreCase ("AudioUnit");
}

// Single-precision product taken to the nearest integer, halves to even.
int share (int available, float fraction)
{
    return (int) std::nearbyint ((float) available * fraction);
}
} // namespace

PluginPickerDialog::PluginPickerDialog (const juce::Array<juce::PluginDescription>& plugins, Chosen chosenCallback,
                                        Latency latencyCallback)
    : allCandidates (plugins),
      chosen (std::move (chosenCallback)),
      latency (std::move (latencyCallback))
{
    hintLabel.setText (juce::translate ("Type to filter. Enter to load, Esc to cancel."), juce::dontSendNotification);
    hintLabel.setFont (juce::Font (13.0f, juce::Font::plain));
    hintLabel.setColour (juce::Label::textColourId, juce::Colours::grey);
    addAndMakeVisible (hintLabel);

    searchField.setFont (juce::Font (14.0f, juce::Font::plain));
    searchField.setTextToShowWhenEmpty (juce::translate ("plugin name, manufacturer or category..."),
                                        juce::Colours::darkgrey);
    searchField.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff10101a));
    searchField.setColour (juce::TextEditor::textColourId, juce::Colours::white);
    searchField.addListener (this);
    addAndMakeVisible (searchField);

    clearButton.setTooltip (juce::translate ("Clear the search"));
    // setText() is told not to notify, so textEditorTextChanged() does not run and its work is
    // done here: rebuilding the rows and hiding the button. The focus moves to the field before
    // the button disappears.
    clearButton.onClick = [this]
    {
        searchField.setText ({}, juce::dontSendNotification);
        rebuildFilter();
        searchField.grabKeyboardFocus();
        clearButton.setVisible (false);
    };
    addChildComponent (clearButton);

    // Typing on a touch screen: a tap on the search field shows or hides the keys.
    addChildComponent (touchKeyboard);
    tapToggler.onTap = [this]
    {
        touchKeyboard.setVisible (! touchKeyboard.isVisible());
        resized();
    };
    searchField.addMouseListener (&tapToggler, true);

    auto& header = table.getHeader();
    header.addColumn (juce::translate ("Name"), nameColumn, 260, 120);
    header.addColumn (juce::translate ("Format"), formatColumn, 80, 56);
    header.addColumn (juce::translate ("Manufacturer"), manufacturerColumn, 190, 100);
    header.addColumn (juce::translate ("Type"), typeColumn, 150, 100);

    if (latency)
        header.addColumn (juce::translate ("Latency (ms)"), latencyColumn, 110, 70);

    // Must be set before rebuildFilter() below, because applyCurrentSort() reads the column and
    // direction from the header.
    header.setSortColumnId (nameColumn, true);
    header.setStretchToFitActive (true);
    table.setRowHeight (32);
    table.setHeaderHeight (26);
    table.setColour (juce::ListBox::backgroundColourId, juce::Colour (0xff181826));
    rebuildFilter();
    addAndMakeVisible (table);

    loadButton.setButtonText (juce::translate ("Load"));
    loadButton.onClick = [this] { confirmSelection(); };
    cancelButton.setButtonText (juce::translate ("Cancel"));
    cancelButton.onClick = [this] { closePicker(); };
    addAndMakeVisible (loadButton);
    addAndMakeVisible (cancelButton);

    setSize (720, 500);

    // The callback runs later from the message loop, when the picker may already be deleted; the
    // SafePointer then reads as null. A component that is not showing cannot take the focus, hence
    // the second test.
    juce::Component::SafePointer<juce::TextEditor> field (&searchField);
    juce::MessageManager::callAsync (
        [field]
        {
            if (field != nullptr && field->isShowing())
                field->grabKeyboardFocus();
        });

    if (! visibleRows.isEmpty())
        selectRow (0);

    setWantsKeyboardFocus (true);
}

PluginPickerDialog::~PluginPickerDialog()
{
    searchField.removeMouseListener (&tapToggler);
    searchField.removeListener (this);
    onClose = nullptr;
    chosen = nullptr;
    latency = nullptr;
}

void PluginPickerDialog::setPanelMode (const juce::String& title)
{
    panelMode = true;

    titleLabel.setText (title, juce::dontSendNotification);
    titleLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    titleLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    // Clicks fall through the title to the picker itself, whose mouseDown() starts the drag.
    titleLabel.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (titleLabel);

    closeButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff5a2030));
    closeButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    closeButton.setTooltip (juce::translate ("Close"));
    closeButton.onClick = [this] { closePicker(); };
    addAndMakeVisible (closeButton);

    // What the hint names is what loads: a single click only selects the row.
    hintLabel.setText (juce::translate ("Type to filter. Double-click a row to load it here, or DRAG it onto any "
                                        "slot. Drag the bottom-right corner to resize. Esc closes."),
                       juce::dontSendNotification);

    constrainer.setMinimumSize (460, 340);
    resizer = std::make_unique<juce::ResizableCornerComponent> (this, &constrainer);
    addAndMakeVisible (*resizer);

    resized();
}

//==============================================================================
void PluginPickerDialog::rebuildFilter()
{
    const PreparedPluginQuery query (searchField.getText());
    visibleRows.clearQuick();
    pinnedCount = 0;
    // Stays false when nothing matches, so Return on an empty table loads nothing instead of the
    // plugin selected before.
    hasSelectedDescription = false;

    if (query.isEmpty())
    {
        visibleRows = allCandidates;
        applyCurrentSort();
    }
    else
    {
        // Candidates are referred to by index: a keystroke copies each description once,
        // into the visible rows, and only when it matches.
        struct Scored
        {
            int index;
            int tier;
            int position;
        };

        std::vector<Scored> scored;
        scored.reserve ((size_t) allCandidates.size());

        for (int i = 0; i < allCandidates.size(); ++i)
            if (const auto rank = rankPlugin (allCandidates.getReference (i), query); rank.matched)
                scored.push_back ({ i, rank.tier, rank.position });

        // The lower tier wins outright, then the earlier position, then the name: tier 0 at
        // position 7 comes before tier 1 at position 0. Matches equal in all three may come out in
        // either order, as std::sort is not stable.
        std::sort (scored.begin(), scored.end(),
                   [this] (const Scored& a, const Scored& b)
                   {
                       if (a.tier != b.tier)
                           return a.tier < b.tier;
                       if (a.position != b.position)
                           return a.position < b.position;
                       return allCandidates.getReference (a.index).name.compareIgnoreCase (
                                  allCandidates.getReference (b.index).name)
                           < 0;
                   });

        visibleRows.ensureStorageAllocated ((int) scored.size());
        for (const auto& s : scored)
            visibleRows.add (allCandidates.getReference (s.index));
    }

    // The table picks up the new row count here; selecting a row before this would be checked
    // against the old count.
    table.updateContent();
    table.repaint();

    if (! visibleRows.isEmpty())
        selectRow (0);
}

// Sorts row numbers by the header's column, then builds the list anew with the most used rows
// first. It works on whatever rows are present, so a header click during a search sorts the
// matches, and the next change of text puts them back in relevance order. Refreshing the table and
// the selection is left to the caller.
void PluginPickerDialog::applyCurrentSort()
{
    const auto& header = table.getHeader();
    const auto column = header.getSortColumnId();
    const bool forwards = header.isSortedForwards();
    pinnedCount = 0;

    if (visibleRows.isEmpty())
        return;

    const auto rowCount = visibleRows.size();
    std::vector<int> order ((size_t) rowCount);
    std::iota (order.begin(), order.end(), 0);

    if (rowCount > 1)
    {
        // Every key is read once before sorting: latencies change while scans and loads run,
        // and a comparison that could answer differently twice is no order std::sort may use.
        std::vector<int> latencies;
        // Null stands for the latency column, where compare() uses latencies instead of a text
        // member. A column without a case below is sorted by name.
        const juce::String juce::PluginDescription::*textField = &juce::PluginDescription::name;

        switch (column)
        {
            case manufacturerColumn:
                textField = &juce::PluginDescription::manufacturerName;
                break;
            case typeColumn:
                textField = &juce::PluginDescription::category;
                break;
            case formatColumn:
                textField = &juce::PluginDescription::pluginFormatName;
                break;
            case latencyColumn:
                textField = nullptr;
                latencies.reserve ((size_t) rowCount);
                // Negative values, shown as n/a, sort below zero: rows with -1, 256 and 64 samples
                // give the order 0, 2, 1 forwards and 1, 2, 0 backwards.
                for (const auto& row : visibleRows)
                    latencies.push_back (latency ? latency (row) : -1);
                break;
            default:
                break;
        }

        const auto compare = [&] (int a, int b)
        {
            if (textField == nullptr)
                return latencies[(size_t) a] < latencies[(size_t) b]
                    ? -1
                    : (latencies[(size_t) a] > latencies[(size_t) b] ? 1 : 0);
            return (visibleRows.getReference (a).*textField)
                .compareIgnoreCase (visibleRows.getReference (b).*textField);
        };

        std::sort (order.begin(), order.end(),
                   [&] (int a, int b)
                   {
                       const auto c = compare (a, b);
                       if (c != 0)
                           return forwards ? c < 0 : c > 0;
                       // The tie-break ignores the direction, so rows with equal keys keep their
                       // incoming order both ways, which std::sort alone does not promise.
                       return a < b;
                   });
    }

    std::vector<int> pinned;

    // Nothing is pinned while searching, even after a header click.
    if (searchField.getText().trim().isEmpty())
    {
        const auto top = PluginUsageStats::get().topEntries (mostUsedShownFirst);
        // pinned[i] is the place in order of the i-th most used plugin, or -1 while it is not
        // found. With sorted rows X, B, Y, A and most used A, B, C it becomes 3, 1, -1, loses the
        // -1 below, and the list ends as A, B, X, Y.
        pinned.assign ((size_t) top.size(), -1);
        auto unfound = top.size();

        for (int k = 0; k < rowCount && unfound > 0; ++k)
        {
            const auto identifier = visibleRows.getReference (order[(size_t) k]).createIdentifierString();

            for (int i = 0; i < top.size(); ++i)
            {
                // The test for a negative value pins only the first of several rows with the same
                // identifier; the others stay in column order.
                if (pinned[(size_t) i] < 0 && top.getReference (i).identifier == identifier)
                {
                    pinned[(size_t) i] = k;
                    --unfound;
                    break;
                }
            }
        }

        pinned.erase (std::remove (pinned.begin(), pinned.end(), -1), pinned.end());
    }

    // The pinned rows head the list in usage order, moved (not copied) out of column order.
    juce::Array<juce::PluginDescription> ordered;
    ordered.ensureStorageAllocated (rowCount);
    std::vector<bool> taken ((size_t) rowCount, false);

    for (const auto k : pinned)
    {
        ordered.add (visibleRows.getReference (order[(size_t) k]));
        taken[(size_t) k] = true;
    }

    for (int k = 0; k < rowCount; ++k)
        if (! taken[(size_t) k])
            ordered.add (visibleRows.getReference (order[(size_t) k]));

    visibleRows.swapWith (ordered);
    pinnedCount = (int) pinned.size();
}

void PluginPickerDialog::confirmSelection()
{
    if (visibleRows.isEmpty() && ! hasSelectedDescription)
        return;

    const auto description = hasSelectedDescription ? selectedDescription : visibleRows.getReference (0);

    if (chosen)
        chosen (description);

    // Must stay last: the host may delete the picker in here, so no member may be touched
    // afterwards.
    closePicker();
}

void PluginPickerDialog::closePicker()
{
    if (onClose)
        onClose();
}

// The row must be a valid index into visibleRows, which the callers check. The description is
// stored here too because the table reports only a change of selected row: after a rebuild, row 0
// may still be selected yet hold another plugin. The second argument keeps the table from
// scrolling to the row.
void PluginPickerDialog::selectRow (int row)
{
    table.selectRow (row, true);
    selectedDescription = visibleRows.getReference (row);
    hasSelectedDescription = true;
}

//==============================================================================
int PluginPickerDialog::getNumRows()
{
    return visibleRows.size();
}

// The first test that holds wins: selected, then pinned, then stripes. With three pinned rows the
// striping starts at row 3, on the odd shade.
void PluginPickerDialog::paintRowBackground (juce::Graphics& g, int row, int, int, bool selected)
{
    if (selected)
        g.fillAll (juce::Colour (0xff3a8ca8));
    else if (row < pinnedCount)
        g.fillAll (juce::Colour (0xff2c3e52));
    else
        g.fillAll (juce::Colour (row % 2 != 0 ? 0xff262633 : 0xff20202c));
}

juce::String PluginPickerDialog::latencyText (int samples)
{
    if (samples < 0)
        return juce::translate ("n/a");

    // Multiplying by 1000.0 first keeps the whole calculation in floating point: 512 samples give
    // 512000 / 48000, shown as 10.67.
    return juce::String (samples * 1000.0 / 48000.0, 2);
}

juce::String PluginPickerDialog::cellText (const juce::PluginDescription& d, int columnId) const
{
    switch (columnId)
    {
        case nameColumn:
            return d.name;
        case manufacturerColumn:
            return d.manufacturerName;
        case typeColumn:
            return d.category;
        case formatColumn:
            return isAudioUnit (d) ? juce::String ("AU") : d.pluginFormatName;
        case latencyColumn:
            return latencyText (latency ? latency (d) : -1);
        default:
            return {};
    }
}

juce::String PluginPickerDialog::getCellText (int row, int columnId) const
{
    return juce::isPositiveAndBelow (row, visibleRows.size()) ? cellText (visibleRows.getReference (row), columnId)
                                                              : juce::String();
}

void PluginPickerDialog::paintCell (juce::Graphics& g, int row, int columnId, int width, int height, bool)
{
    if (! juce::isPositiveAndBelow (row, visibleRows.size()))
        return;

    const auto& d = visibleRows.getReference (row);
    auto colour = juce::Colours::white;
    auto font = juce::Font (13.0f, juce::Font::plain);

    if (columnId == nameColumn)
        font = juce::Font (14.0f, juce::Font::bold);
    else if (columnId == formatColumn)
    {
        font = juce::Font (13.0f, juce::Font::bold);
        colour = juce::Colour (isAudioUnit (d) ? 0xffc9a6e6 : 0xff7fb0e8);
    }

    g.setColour (colour);
    g.setFont (font);
    g.drawText (cellText (d, columnId), 10, 0, width - 16, height, juce::Justification::centredLeft, true);
}

// The table passes -1 when nothing is selected, which clears the flag; confirmSelection() then
// falls back to the first row.
void PluginPickerDialog::selectedRowsChanged (int lastRowSelected)
{
    if (juce::isPositiveAndBelow (lastRowSelected, visibleRows.size()))
    {
        selectedDescription = visibleRows.getReference (lastRowSelected);
        hasSelectedDescription = true;
    }
    else
    {
        hasSelectedDescription = false;
    }
}

void PluginPickerDialog::cellClicked (int row, int, const juce::MouseEvent&)
{
    if (juce::isPositiveAndBelow (row, visibleRows.size()))
        selectRow (row);
}

void PluginPickerDialog::cellDoubleClicked (int row, int, const juce::MouseEvent&)
{
    if (juce::isPositiveAndBelow (row, visibleRows.size()))
        selectRow (row);

    confirmSelection();
}

// The parameters are not needed, as the header already holds the new column and direction when
// this is called.
void PluginPickerDialog::sortOrderChanged (int, bool)
{
    applyCurrentSort();
    table.updateContent();
    table.repaint();

    // The selection stays on the same row position, now showing whatever sorted there.
    selectedRowsChanged (table.getSelectedRow());
}

void PluginPickerDialog::returnKeyPressed (int)
{
    confirmSelection();
}

juce::var PluginPickerDialog::getDragSourceDescription (const juce::SparseSet<int>& rows)
{
    // An empty var tells the table not to start a drag. Of several rows, only the first is
    // carried.
    if (rows.isEmpty() || ! juce::isPositiveAndBelow (rows[0], visibleRows.size()))
        return {};

    return juce::String ("koplug:") + visibleRows.getReference (rows[0]).createIdentifierString();
}

void PluginPickerDialog::textEditorTextChanged (juce::TextEditor&)
{
    clearButton.setVisible (searchField.getText().isNotEmpty());
    rebuildFilter();
}

void PluginPickerDialog::textEditorReturnKeyPressed (juce::TextEditor&)
{
    confirmSelection();
}

void PluginPickerDialog::textEditorEscapeKeyPressed (juce::TextEditor&)
{
    // Escape closes wherever the focus is, the search box included.
    closePicker();
}

// Sees the keys that no focused child has used. With a modifier held it returns false, so the key
// goes on to the parents.
bool PluginPickerDialog::keyPressed (const juce::KeyPress& key)
{
    if (key.getModifiers().isAnyModifierKeyDown())
        return false;

    if (key.getKeyCode() == juce::KeyPress::returnKey)
    {
        confirmSelection();
        return true;
    }

    if (key.getKeyCode() == juce::KeyPress::escapeKey)
    {
        closePicker();
        return true;
    }

    return false;
}

void PluginPickerDialog::focusGained (FocusChangeType cause)
{
    // Only focus given by code is passed on; focus from a click or the Tab key stays where the
    // user put it.
    if (cause == focusChangedDirectly && ! searchFieldWasFocused && searchField.isShowing())
        searchField.grabKeyboardFocus();
}

void PluginPickerDialog::focusOfChildComponentChanged (FocusChangeType)
{
    // Once true it stays true, so a user who has moved on to the table is not pulled back to the
    // search field.
    searchFieldWasFocused = searchFieldWasFocused || searchField.hasKeyboardFocus (true);
}

// Records the grab point that mouseDrag() needs. Child components take their own mouse events, so
// a drag starts from bare background or the click-through title.
void PluginPickerDialog::mouseDown (const juce::MouseEvent& e)
{
    if (panelMode)
        dragger.startDraggingComponent (this, e);
}

void PluginPickerDialog::mouseDrag (const juce::MouseEvent& e)
{
    if (panelMode)
        dragger.dragComponent (this, e, nullptr);
}

void PluginPickerDialog::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1e1e2e));

    if (panelMode)
    {
        g.setColour (juce::Colour (0xff3a8ca8));
        g.drawRect (getLocalBounds(), 2);
    }
}

// Gives four columns a share of the width and the name column the rest. A table 696 wide with
// latency has 686 to share: format 69, manufacturer 123, type 137, latency 82, leaving 275 for the
// name. In a narrow table the minimums win: at 370 or less they add up to 466 against 360
// available, and the final fitting is left to the header.
PluginPickerDialog::ColumnWidths PluginPickerDialog::columnWidthsFor (int tableWidth, bool hasLatencyColumn)
{
    const int available = juce::jmax (tableWidth, 370) - 10;
    ColumnWidths w;
    // The minimums of these four columns equal those given to addColumn() in the constructor, so a
    // change to one belongs in both places.
    w.format = juce::jmax (56, share (available, 0.10f));
    w.manufacturer = juce::jmax (100, share (available, 0.18f));
    w.type = juce::jmax (100, share (available, 0.20f));
    w.latency = hasLatencyColumn ? juce::jmax (70, share (available, 0.12f)) : 0;
    w.name = juce::jmax (140, available - w.format - w.manufacturer - w.type - w.latency);
    return w;
}

// Cuts strips off the top and bottom in turn, so the order of the calls is the layout, and the
// table gets what is left. At 720 x 500 with a one-line hint, no title and no touch keyboard, that
// is 696 x 360; showing the keyboard takes 244 of the height.
void PluginPickerDialog::resized()
{
    auto area = getLocalBounds().reduced (12);

    if (panelMode)
    {
        auto titleRow = area.removeFromTop (24);
        closeButton.setBounds (titleRow.removeFromRight (26));
        titleRow.removeFromRight (6);
        titleLabel.setBounds (titleRow);
        area.removeFromTop (4);
    }

    // A hint too long for one line (the panel's, in some languages) gets a second line
    // rather than being cut short.
    const auto hintWidth = hintLabel.getFont().getStringWidthFloat (hintLabel.getText())
                           + (float) hintLabel.getBorderSize().getLeftAndRight();
    hintLabel.setBounds (area.removeFromTop (hintWidth > (float) area.getWidth() ? 34 : 18));
    area.removeFromTop (6);

    auto searchRow = area.removeFromTop (32);
    clearButton.setBounds (searchRow.removeFromRight (28).reduced (0, 2));
    searchRow.removeFromRight (4);
    searchField.setBounds (searchRow);

    // The keys sit right under the search row, where the eyes already are.
    if (touchKeyboard.isVisible())
    {
        area.removeFromTop (4);
        touchKeyboard.setBounds (area.removeFromTop (240));
    }

    area.removeFromTop (8);

    auto buttons = area.removeFromBottom (44);
    buttons.removeFromTop (6);
    cancelButton.setBounds (buttons.removeFromRight (120));
    buttons.removeFromRight (6);
    loadButton.setBounds (buttons.removeFromRight (120));
    area.removeFromBottom (8);

    table.setBounds (area);

    auto& header = table.getHeader();
    // Asks the header, hidden columns included, so the widths follow the columns that were really
    // added.
    const bool hasLatencyColumn = header.getIndexOfColumnId (latencyColumn, false) >= 0;
    const auto widths = columnWidthsFor (table.getWidth(), hasLatencyColumn);
    header.setColumnWidth (nameColumn, widths.name);
    header.setColumnWidth (formatColumn, widths.format);
    header.setColumnWidth (manufacturerColumn, widths.manufacturer);
    header.setColumnWidth (typeColumn, widths.type);
    if (hasLatencyColumn)
        header.setColumnWidth (latencyColumn, widths.latency);

    // Null until setPanelMode(), while the constructor's setSize() already brings control here.
    if (resizer != nullptr)
        resizer->setBounds (getWidth() - 16, getHeight() - 16, 16, 16);
}
} // namespace ko
