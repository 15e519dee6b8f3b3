/*
 * Shows one list of plugins and passes what the user does with it to the owning panel, which
 * carries out the moves, edits and resets. The rows are a copy of their own, replaced as a whole
 * by setItems, and the list box refers to them by number, so numbers are checked against the
 * current rows before use. A drag leaves its plugins and its source bucket in the panel and
 * carries only a marker string; the list it is dropped on reads them back from there.
 */
#include "UI/Plugins/PluginBucketList.h"

#include "Catalogue/PluginScanManager.h"
#include "UI/Plugins/PluginManagerComponent.h"

namespace ko
{
namespace
{
// The drag description the three lists exchange; the payload itself stays in the panel.
const char* const kDragId = "ko.plugins";

bool isDragOfLists (const juce::DragAndDropTarget::SourceDetails& details)
{
    return details.description.toString() == kDragId;
}
} // namespace

PluginBucketList::PluginBucketList (PluginManagerComponent& ownerPanel, PluginBucket listBucket)
    : owner (ownerPanel),
      bucket (listBucket),
      hasResetButton (listBucket != catalogueBucket)
{
    listBox.setModel (this);
    listBox.setRowHeight (38);
    listBox.setMultipleSelectionEnabled (true);
    listBox.setColour (juce::ListBox::backgroundColourId, juce::Colour (0xFF181826));
    listBox.setColour (juce::ListBox::outlineColourId, juce::Colour (0xFF32323F));
    listBox.setOutlineThickness (1);
    addAndMakeVisible (listBox);

    selectAllButton.setButtonText (juce::translate ("Select all"));
    selectAllButton.onClick = [this]
    {
        if (rows.isEmpty())
            return;
        // The same test as in updateSelectAllText, so the click does what the button's label says.
        if (listBox.getNumSelectedRows() >= rows.size())
            listBox.deselectAllRows();
        else
            listBox.selectRangeOfRows (0, rows.size() - 1, true);
    };
    addAndMakeVisible (selectAllButton);

    if (hasResetButton)
    {
        resetButton.setButtonText (juce::translate ("Reset"));
        resetButton.setTooltip (
            bucket == myListBucket
                ? juce::translate ("Empties My list. The catalogue and the Blacklist are kept.")
                : juce::translate ("Empties the Blacklist: every banned plugin goes back to All plugins (not into My "
                                   "list). The catalogue and My list are kept."));
        // Emptying a list of the user's own choice is allowed in Live mode too: it asks first.
        resetButton.onClick = [this]
        {
            // The catalogue has no reset button, so the other case can only be the Blacklist.
            if (bucket == myListBucket)
                owner.confirmResetMyList();
            else
                owner.confirmResetBlacklist();
        };
        addAndMakeVisible (resetButton);
    }
}

PluginBucketList::~PluginBucketList()
{
    // The rows are declared after the list box and so are destroyed before it. Detaching the model
    // first keeps the list box from asking for rows that are gone.
    listBox.setModel (nullptr);
}

void PluginBucketList::setItems (juce::Array<juce::PluginDescription> items)
{
    rows = std::move (items);
    // The selection is held as row numbers, which would point at other plugins once the rows have
    // changed.
    listBox.deselectAllRows();
    listBox.updateContent();
    listBox.repaint();
    // The label depends on the number of rows too, which can change while the selection stays
    // empty.
    updateSelectAllText();
}

juce::Array<juce::PluginDescription> PluginBucketList::getSelectedDescriptions() const
{
    juce::Array<juce::PluginDescription> selected;
    const auto set = listBox.getSelectedRows();
    for (int i = 0; i < set.size(); ++i)
        if (juce::isPositiveAndBelow (set[i], rows.size()))
            selected.add (rows.getReference (set[i]));
    return selected;
}

//==============================================================================
void PluginBucketList::resized()
{
    const int w = getWidth(), h = getHeight();
    const int hh = juce::jmin (h, 22);
    if (hasResetButton)
    {
        // Select all gets 70% of the width left after the gap of 4, and Reset the rest: at a width
        // of 300 that is 207, the gap, and 89.
        const int s = juce::jmin (w, (w * 70 - 280) / 100);
        const int g = juce::jmin (w - s, 4);
        selectAllButton.setBounds (0, 0, s, hh);
        resetButton.setBounds (s + g, 0, w - s - g, hh);
    }
    else
    {
        selectAllButton.setBounds (0, 0, w, hh);
    }
    // The header takes its height first, then the gap, then the list box, so none of them goes
    // negative in a very low panel: a height of 24 gives 22, 2 and 0.
    const int m = juce::jmin (h - hh, 3);
    listBox.setBounds (0, hh + m, w, h - hh - m);
}

void PluginBucketList::paintOverChildren (juce::Graphics& g)
{
    if (! dropHover)
        return;
    // Painted over the children because the list box and the buttons cover nearly the whole
    // component and would hide a border painted beneath them.
    g.setColour (juce::Colour (0xFF3A8CA8));
    g.drawRect (getLocalBounds().toFloat(), 3.0f);
}

int PluginBucketList::getNumRows()
{
    return rows.size();
}

juce::String PluginBucketList::detailText (const juce::PluginDescription& d) const
{
    auto& m = owner.scanManager;
    juce::String text = d.manufacturerName;

    const int latency = m.getReportedLatencySamples (d);
    // A negative latency means none is known. The lookahead mark is then left out as well, since
    // it is added only behind a latency.
    if (latency >= 0)
    {
        if (text.isNotEmpty())
            text << "  -  ";
        // Samples to milliseconds at the panel's rate: 512 samples at 48000 Hz show as 10.7 ms.
        text << juce::String (latency * 1000.0 / owner.displaySampleRate(), 1) << " ms";
        if (m.latencyDb.findMinVia (d).isNotEmpty())
            text << "  -  Lookahead";
    }

    switch (m.getPreflightVerdict (d))
    {
        case PluginScanManager::PreflightVerdict::Ok:
            text << "  -  " << juce::translate ("validated");
            break;
        case PluginScanManager::PreflightVerdict::Failed:
            text << "  -  " << juce::translate ("FAILED validation");
            break;
        case PluginScanManager::PreflightVerdict::Skipped:
            text << "  -  " << juce::translate ("validation n-a");
            break;
        case PluginScanManager::PreflightVerdict::None:
        default:
            break;
    }
    return text;
}

void PluginBucketList::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool rowIsSelected)
{
    // The list box may ask for rows beyond the last one to fill its visible area.
    if (! juce::isPositiveAndBelow (row, rows.size()))
        return;

    const auto d = rows[row];
    auto& m = owner.scanManager;
    const bool blacklisted = m.isUserBlacklisted (d);
    const bool mine = m.isInMyList (d);

    if (rowIsSelected)
        g.fillAll (juce::Colour (0x8C3A8CA8));
    else
        g.fillAll (juce::Colour ((row % 2) != 0 ? 0xFF262633 : 0xFF20202C));

    // The name line gets 56% of the height: a row of 38 splits into 21 and 17. Taking the rest by
    // subtraction leaves no pixel over.
    const int top = height * 56 / 100;
    const int bottom = height - top;

    juce::Colour nameColour (0xFF808080);
    // The list's own bucket decides first, so each row of My list is white whatever its other
    // states. In the catalogue, being blacklisted wins over being in My list, and a plugin in
    // neither stays grey.
    if (bucket == myListBucket)
        nameColour = juce::Colours::white;
    else if (bucket == blacklistBucket || blacklisted)
        nameColour = juce::Colour (0xFFD9737D);
    else if (mine)
        nameColour = juce::Colour (0xFF8FD49B);

    const auto tag = d.pluginFormatName.equalsIgnoreCase ("AudioUnit") ? juce::String ("AU") : d.pluginFormatName;
    const int tagWidth = tag.isNotEmpty() ? 46 : 0;

    g.setColour (nameColour);
    g.setFont (juce::Font (14.0f, juce::Font::plain));
    // The name ends where the tag begins: in a row 400 wide it runs from 8 to 346, and the tag
    // from 346 to 392.
    g.drawText (d.name, 8, 0, width - 16 - tagWidth, top, juce::Justification::bottomLeft, true);

    if (tag.isNotEmpty())
    {
        g.setColour (juce::Colour (tag == "AU" ? 0xFFC9A6E6 : 0xFF7FB0E8));
        g.setFont (juce::Font (11.5f, juce::Font::bold));
        g.drawText (tag, width - 54, 0, 46, top, juce::Justification::bottomRight, false);
    }

    if (bucket == blacklistBucket)
    {
        const auto reason = m.getUserBlacklistReason (d);
        if (reason.isNotEmpty())
        {
            g.setColour (juce::Colour (0xFF808080));
            g.setFont (juce::Font (11.5f, juce::Font::plain));
            g.drawText (reason, 8, top, width - 16, bottom, juce::Justification::topLeft, true);
            // Leaves out the time bypass as well as the detail text. A blacklisted plugin without
            // a reason falls through and gets both.
            return;
        }
    }

    g.setColour (juce::Colour (0xFF808080));
    g.setFont (juce::Font (11.5f, juce::Font::plain));
    // Keeps the last 80 pixels for the time bypass, whether or not there is one: at a width of 400
    // the text ends at 320, where the bypass starts. The jmax keeps the text at least 10 wide in a
    // very narrow row.
    g.drawText (detailText (d), 8, top, juce::jmax (width, 98) - 88, bottom, juce::Justification::topLeft, true);

    const double bypass = m.getTimeBypassSeconds (d);
    if (bypass > 0.0)
    {
        g.setColour (juce::Colour (0xFFD9A441));
        g.setFont (juce::Font (11.5f, juce::Font::bold));
        g.drawText ("TB " + juce::String (bypass, 1) + "s", width - 80, top, 72, bottom, juce::Justification::topRight,
                    true);
    }
}

void PluginBucketList::listBoxItemClicked (int row, const juce::MouseEvent& event)
{
    if (juce::isPositiveAndBelow (row, rows.size()) && event.mods.isPopupMenu())
        owner.showRowContextMenu (bucket, rows[row]);
}

void PluginBucketList::listBoxItemDoubleClicked (int row, const juce::MouseEvent&)
{
    if (! juce::isPositiveAndBelow (row, rows.size()))
        return;

    // A copy, because the calls below can make the panel refresh its lists, which replaces the
    // rows.
    const auto d = rows[row];
    switch (bucket)
    {
        case blacklistBucket:
            owner.editBlacklistReason (d);
            break;
        case myListBucket:
            owner.editTimeBypass (d);
            break;
        case catalogueBucket:
        default:
            // The same request as dropping the plugin on My list.
            owner.moveToState ({ d }, PluginManagerComponent::toMyList);
            break;
    }
}

juce::var PluginBucketList::getDragSourceDescription (const juce::SparseSet<int>& selectedRows)
{
    // An empty description tells the list box not to start a drag, so a locked panel lets no rows
    // be picked up.
    if (owner.locked)
        return {};

    juce::Array<juce::PluginDescription> items;
    for (int i = 0; i < selectedRows.size(); ++i)
        if (juce::isPositiveAndBelow (selectedRows[i], rows.size()))
            items.add (rows.getReference (selectedRows[i]));
    if (items.isEmpty())
        return {};

    // Stored before the marker is returned: the lists compare the source bucket as soon as the
    // drag passes over them, and the drop takes the plugins from here.
    owner.dragItems = std::move (items);
    owner.dragSourceBucket = bucket;
    return juce::String (kDragId);
}

bool PluginBucketList::isInterestedInDragSource (const SourceDetails& details)
{
    return ! owner.locked && isDragOfLists (details);
}

void PluginBucketList::itemDragEnter (const SourceDetails&)
{
    // The list the drag came from accepts it too, but stays without a highlight because a drop
    // there changes nothing.
    if (owner.dragSourceBucket != bucket)
    {
        dropHover = true;
        repaint();
    }
}

void PluginBucketList::itemDragExit (const SourceDetails&)
{
    dropHover = false;
    repaint();
}

void PluginBucketList::itemDropped (const SourceDetails& details)
{
    // JUCE may not call itemDragExit after a drop, so the highlight has to be cleared here, before
    // the early return below.
    dropHover = false;
    repaint();

    // The lock is tested again because the panel may have become locked while the drag was under
    // way.
    if (owner.locked || ! isDragOfLists (details) || owner.dragSourceBucket == bucket)
        return;

    const auto target = bucket == myListBucket ? PluginManagerComponent::toMyList
        : bucket == blacklistBucket            ? PluginManagerComponent::toBlacklist
                                               : PluginManagerComponent::toCatalogue;
    const auto items = owner.dragItems; // the move refreshes the lists; keep our own copy
    owner.moveToState (items, target);
}

void PluginBucketList::selectedRowsChanged (int)
{
    updateSelectAllText();
}

void PluginBucketList::updateSelectAllText()
{
    // An empty list counts as not all selected; without the first test, 0 selected of 0 rows would
    // read "Deselect all".
    const bool all = ! rows.isEmpty() && listBox.getNumSelectedRows() >= rows.size();
    const auto text = all ? juce::translate ("Deselect all") : juce::translate ("Select all");
    if (selectAllButton.getButtonText() != text)
        selectAllButton.setButtonText (text);
}
} // namespace ko
