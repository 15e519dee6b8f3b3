#include "UI/Plugins/PluginPickerDialog.h"

#include "Catalogue/PluginRanking.h"
#include "UI/Plugins/PluginUsageStats.h"

#include <algorithm>

namespace ko
{
namespace
{
    constexpr int mostUsedShownFirst = 5;

    int compareText (const juce::String& a, const juce::String& b)
    {
        return a.compareIgnoreCase (b);
    }
} // namespace

PluginPickerDialog::PluginPickerDialog (const juce::Array<juce::PluginDescription>& plugins, Chosen chosenCallback,
                                        Latency latencyCallback)
    : allCandidates (plugins), chosen (std::move (chosenCallback)), latency (std::move (latencyCallback))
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
    clearButton.onClick = [this] {
        searchField.setText ({}, juce::dontSendNotification);
        rebuildFilter();
        searchField.grabKeyboardFocus();
        clearButton.setVisible (false);
    };
    addChildComponent (clearButton);

    // Typing on a touch screen: a tap on the search field shows or hides the keys.
    addChildComponent (touchKeyboard);
    tapToggler.onTap = [this] {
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

    juce::Component::SafePointer<juce::TextEditor> field (&searchField);
    juce::MessageManager::callAsync ([field] {
        if (field != nullptr && field->isShowing())
            field->grabKeyboardFocus();
    });

    if (! visibleRows.isEmpty())
    {
        table.selectRow (0);
        selectedDescription = visibleRows.getReference (0);
        hasSelectedDescription = true;
    }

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
    titleLabel.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (titleLabel);

    closeButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff5a2030));
    closeButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    closeButton.setTooltip (juce::translate ("Close"));
    closeButton.onClick = [this] { closePicker(); };
    addAndMakeVisible (closeButton);

    hintLabel.setText (juce::translate ("Type to filter. Click a row to load it here, or DRAG it onto any slot. "
                                        "Drag the bottom-right corner to resize. Esc closes."),
                       juce::dontSendNotification);

    constrainer.setMinimumSize (460, 340);
    resizer = std::make_unique<juce::ResizableCornerComponent> (this, &constrainer);
    addAndMakeVisible (*resizer);

    resized();
}

//==============================================================================
void PluginPickerDialog::rebuildFilter()
{
    const auto query = searchField.getText().trim();
    visibleRows.clearQuick();
    topRowCount = 0;

    if (query.isEmpty())
    {
        visibleRows = allCandidates;
        applyCurrentSort();
    }
    else
    {
        struct Ranked
        {
            PluginSearchRank rank;
            juce::PluginDescription description;
        };

        std::vector<Ranked> ranked;

        for (const auto& d : allCandidates)
        {
            const auto rank = rankPlugin (d, query);

            if (rank.matched)
                ranked.push_back ({ rank, d });
        }

        std::stable_sort (ranked.begin(), ranked.end(), [] (const Ranked& a, const Ranked& b) {
            if (a.rank.tier != b.rank.tier)
                return a.rank.tier < b.rank.tier;
            if (a.rank.position != b.rank.position)
                return a.rank.position < b.rank.position;
            return compareText (a.description.name, b.description.name) < 0;
        });

        for (const auto& r : ranked)
            visibleRows.add (r.description);
    }

    hasSelectedDescription = false;
    table.updateContent();
    table.repaint();

    if (! visibleRows.isEmpty())
    {
        table.selectRow (0);
        selectedDescription = visibleRows.getReference (0);
        hasSelectedDescription = true;
    }
}

void PluginPickerDialog::applyCurrentSort()
{
    const auto& header = table.getHeader();
    const auto column = header.getSortColumnId();
    const bool forwards = header.isSortedForwards();

    std::stable_sort (visibleRows.begin(), visibleRows.end(),
                      [this, column, forwards] (const juce::PluginDescription& a, const juce::PluginDescription& b) {
                          int c = 0;

                          if (column == latencyColumn && latency)
                              c = latency (a) - latency (b);
                          else
                              c = compareText (cellText (a, column), cellText (b, column));

                          if (c == 0)
                              c = compareText (a.name, b.name);

                          return forwards ? c < 0 : c > 0;
                      });

    topRowCount = 0;

    if (searchField.getText().trim().isNotEmpty())
        return;

    // The most used plugins head the list, most used first.
    const auto top = PluginUsageStats::get().topEntries (mostUsedShownFirst);

    for (const auto& entry : top)
    {
        for (int i = topRowCount; i < visibleRows.size(); ++i)
        {
            if (visibleRows.getReference (i).createIdentifierString() == entry.identifier)
            {
                visibleRows.move (i, topRowCount++);
                break;
            }
        }
    }
}

void PluginPickerDialog::confirmSelection()
{
    if (visibleRows.isEmpty())
        return;

    const auto description = hasSelectedDescription ? selectedDescription : visibleRows.getReference (0);

    if (chosen)
        chosen (description);

    closePicker();
}

void PluginPickerDialog::closePicker()
{
    if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
    {
        dialog->exitModalState (0);
        return;
    }

    if (onClose)
        onClose();
}

//==============================================================================
int PluginPickerDialog::getNumRows()
{
    return visibleRows.size();
}

void PluginPickerDialog::paintRowBackground (juce::Graphics& g, int row, int, int, bool selected)
{
    if (selected)
        g.fillAll (juce::Colour (0xff3a8ca8));
    else if (row < topRowCount)
        g.fillAll (juce::Colour (0xff26304a));
    else if (row % 2 != 0)
        g.fillAll (juce::Colour (0xff1c1c2c));
}

juce::String PluginPickerDialog::cellText (const juce::PluginDescription& d, int columnId) const
{
    switch (columnId)
    {
        case nameColumn: return d.name;
        case manufacturerColumn: return d.manufacturerName;
        case typeColumn: return d.category.isNotEmpty() ? d.category : juce::translate (d.isInstrument ? "Instrument" : "Effect");
        case formatColumn: return d.pluginFormatName == "AudioUnit" ? juce::String ("AU") : d.pluginFormatName;
        case latencyColumn:
        {
            const auto samples = latency ? latency (d) : -1;
            return samples < 0 ? juce::translate ("n/a") : juce::String (samples * 1000.0 / 48000.0, 2);
        }
        default: return {};
    }
}

void PluginPickerDialog::paintCell (juce::Graphics& g, int row, int columnId, int width, int height, bool)
{
    if (! juce::isPositiveAndBelow (row, visibleRows.size()))
        return;

    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (14.0f, columnId == nameColumn ? juce::Font::bold : juce::Font::plain));
    g.drawText (cellText (visibleRows.getReference (row), columnId), 6, 0, width - 12, height,
                juce::Justification::centredLeft, true);
}

void PluginPickerDialog::selectedRowsChanged (int lastRowSelected)
{
    if (juce::isPositiveAndBelow (lastRowSelected, visibleRows.size()))
    {
        selectedDescription = visibleRows.getReference (lastRowSelected);
        hasSelectedDescription = true;
    }
}

void PluginPickerDialog::cellDoubleClicked (int row, int, const juce::MouseEvent&)
{
    if (! juce::isPositiveAndBelow (row, visibleRows.size()))
        return;

    table.selectRow (row);
    selectedDescription = visibleRows.getReference (row);
    hasSelectedDescription = true;
    confirmSelection();
}

void PluginPickerDialog::sortOrderChanged (int, bool)
{
    rebuildFilter();
}

juce::var PluginPickerDialog::getDragSourceDescription (const juce::SparseSet<int>& rows)
{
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
    closePicker();
}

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

void PluginPickerDialog::resized()
{
    auto area = getLocalBounds().reduced (12);

    if (panelMode)
    {
        auto titleRow = area.removeFromTop (28);
        closeButton.setBounds (titleRow.removeFromRight (28));
        titleLabel.setBounds (titleRow);
        area.removeFromTop (4);
    }

    hintLabel.setBounds (area.removeFromTop (20));
    area.removeFromTop (4);

    auto searchRow = area.removeFromTop (30);
    clearButton.setBounds (searchRow.removeFromRight (30));
    searchField.setBounds (searchRow);
    area.removeFromTop (6);

    auto buttons = area.removeFromBottom (32);
    area.removeFromBottom (8);
    cancelButton.setBounds (buttons.removeFromRight (100));
    buttons.removeFromRight (8);
    loadButton.setBounds (buttons.removeFromRight (100));

    if (touchKeyboard.isVisible())
    {
        touchKeyboard.setBounds (area.removeFromBottom (juce::jmin (200, area.getHeight() / 2)));
        area.removeFromBottom (6);
    }
    table.setBounds (area);

    // Columns keep their proportions of the default 790-pixel layout.
    auto& header = table.getHeader();
    const auto tableWidth = juce::jmax (1, table.getWidth() - table.getVerticalScrollBar().getWidth());
    const int totalDefault = header.getNumColumns (true) == 5 ? 790 : 680;

    for (auto [id, width] : { std::pair { nameColumn, 260 }, std::pair { formatColumn, 80 },
                              std::pair { manufacturerColumn, 190 }, std::pair { typeColumn, 150 },
                              std::pair { latencyColumn, 110 } })
        if (header.getIndexOfColumnId (id, false) >= 0)
            header.setColumnWidth (id, juce::jmax (1, width * tableWidth / totalDefault));

    if (resizer != nullptr)
        resizer->setBounds (getWidth() - 16, getHeight() - 16, 16, 16);
}
} // namespace ko
