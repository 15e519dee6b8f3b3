/*
 * Drives the plugin picker dialog, the search ranking and the menu of most-used plugins, and
 * compares rows, choices and stored counts with expected tables. Both fixtures work on one
 * process-wide usage store, so SetUp() loads it from a blanked setting and TearDown() empties it;
 * otherwise counts would leak from test to test. A picker test records usage, calls open(), then
 * acts through the search box, the table's model callbacks or key events, and reads the visible
 * rows and the chosen and closes members. Typed text and button clicks take effect as messages, so
 * the loop is pumped before results are read.
 */
#include <gtest/gtest.h>

#include "Catalogue/PluginRanking.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"
#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "UI/Plugins/MostUsedMenu.h"
#include "UI/Plugins/PluginPickerDialog.h"
#include "UI/Plugins/PluginUsageStats.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace ko
{
namespace
{
// The path and both ids are derived from the name, so calling this twice with the same name and
// format describes the same plugin, while a different name gives a different identity.
juce::PluginDescription plugin (const juce::String& name, const juce::String& maker,
                                const juce::String& format = "VST3", const juce::String& category = "Fx")
{
    juce::PluginDescription d;
    d.name = name;
    d.manufacturerName = maker;
    d.pluginFormatName = format;
    d.category = category;
    d.fileOrIdentifier = "/usr/lib/vst3/" + name + ".vst3";
    d.uniqueId = d.deprecatedUid = name.hashCode();
    return d;
}

// Keeps the row order and any duplicates, so one vector comparison checks order, completeness and
// uniqueness of a listing together.
std::vector<juce::String> names (const juce::Array<juce::PluginDescription>& rows)
{
    std::vector<juce::String> result;
    for (const auto& d : rows)
        result.push_back (d.name);
    return result;
}

//==============================================================================
// A picker over a small catalogue, in a fresh home whose usage store starts empty.
class PluginPickerTest : public ko::test::HomeTest
{
protected:
    // A failed assertion here makes GoogleTest skip the test body, so the tests can use the
    // settings without checking them again. The blank value has to be set before load(), which
    // reads it.
    void SetUp() override
    {
        properties.setStorageParameters (ko::settingsOptions());
        ASSERT_NE (properties.getUserSettings(), nullptr);
        properties.getUserSettings()->setValue ("pluginUsageCounts", juce::String());
        PluginUsageStats::get().load (properties);

        // The names are picked for the search cases: "comp" starts two names, sits inside a third
        // and starts one maker. The lower-case "compander" and the oddly cased format show that
        // neither sorting nor format display depends on letter case.
        candidates = { plugin ("Reverb Hall", "Kestrel"), plugin ("Echo", "Compania"),
                       plugin ("Compressor", "Oxbow"),    plugin ("MultiComp", "Oxbow"),
                       plugin ("Gate", "Tidewater"),      plugin ("compander", "Lumen", "audioUNIT"),
                       plugin ("Delay", "Tidewater") };
    }

    void TearDown() override
    {
        // The picker's callbacks write to chosen and closes, which are declared after it and would
        // therefore be destroyed before it. Ending the picker here keeps their targets alive for
        // as long as it exists.
        picker.reset();
        PluginUsageStats::get().removeAll();
    }

    // Replaces an earlier picker, so a reference returned before is dead after a second call.
    // Candidates must be filled in before the call. Without an argument the latency source is an
    // empty function, which leaves the latency column out.
    PluginPickerDialog& open (PluginPickerDialog::Latency latency = {})
    {
        picker = std::make_unique<PluginPickerDialog> (
            candidates, [this] (const juce::PluginDescription& d) { chosen.push_back (d.name); }, std::move (latency));
        picker->setPanelMode ("Load into slot 1 - Ch 1");
        // Closing is counted and does not destroy the picker, so a test can go on using it and see
        // several closes in a row.
        picker->onClose = [this] { ++closes; };
        return *picker;
    }

    // The search box tells its listeners on the next message-loop turn.
    void type (const juce::String& text)
    {
        // Passing true asks the editor to report the change; the pump then delivers it. Without
        // the pump the rows would still be those of the previous text.
        picker->getSearchField().setText (text, true);
        ko::test::pumpMessagesFor (10);
    }

    // Looks the plugin up among the candidates, so a name that is not there records nothing and
    // raises no failure.
    void use (const juce::String& name, int times)
    {
        for (const auto& d : candidates)
            if (d.name == name)
                for (int i = 0; i < times; ++i)
                    PluginUsageStats::get().recordLoad (d);
    }

    // A mouse click on a table row, as the table hands it to its model.
    void click (int row)
    {
        // The model is called directly and the table's own mouse handling is skipped, so a
        // selection seen afterwards was made by cellClicked(). The 1 near the end of the event is
        // the click count; a double-click passes 2.
        auto& table = picker->getTable();
        const juce::Point<float> at { 20.0f, 10.0f };
        const auto now = juce::Time::getCurrentTime();
        const juce::MouseEvent e (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                                  0.0f, &table, &table, now, at, now, 1, false);
        picker->cellClicked (row, PluginPickerDialog::nameColumn, e);
    }

    // Gives -1 for a name that is not listed. Sorting and searching move rows, so the result holds
    // only until the next of either.
    int rowOf (const juce::String& name) const
    {
        for (int row = 0; row < picker->getVisibleRows().size(); ++row)
            if (picker->getVisibleRows()[row].name == name)
                return row;
        return -1;
    }

    // Keys as the window delivers them, to whichever child holds the focus.
    void press (juce::Component& focus, const juce::KeyPress& key)
    {
        // Needs putOnDesktop() first: without a window there is no peer to take the key, and focus
        // cannot be grabbed. A failed assertion leaves only this helper, so the key is then not
        // sent but the test carries on.
        focus.grabKeyboardFocus();
        ASSERT_TRUE (focus.hasKeyboardFocus (false));
        picker->getPeer()->handleKeyPress (key);
    }

    // The X error tolerance is set before the window is created. The pump afterwards lets the new
    // window's first events be handled before keys are sent to it.
    void putOnDesktop()
    {
        ko::test::tolerateXErrors();
        picker->addToDesktop (0);
        picker->setVisible (true);
        ko::test::pumpMessagesFor (50);
    }

    juce::ApplicationProperties properties;
    juce::Array<juce::PluginDescription> candidates;
    std::unique_ptr<PluginPickerDialog> picker;
    std::vector<juce::String> chosen;
    int closes = 0;
};

TEST_F (PluginPickerTest, SearchingOrdersByRelevanceAndSelectsTheBestMatch)
{
    // For "comp", compander and Compressor start with it and sort by name ignoring case; Echo
    // follows through its maker Compania, and MultiComp has it at index 5. With "oxbow multi" each
    // word may match a different field: Compressor shares the maker but lacks "multi", so one row
    // is left.
    const struct
    {
        const char* typed;
        std::vector<juce::String> rows;
    } cases[] = {
        // Name start, then manufacturer start, then contained in the name by index, then in the maker.
        { "comp", { "compander", "Compressor", "Echo", "MultiComp" } },
        { "  comp  ", { "compander", "Compressor", "Echo", "MultiComp" } },
        { "tide", { "Delay", "Gate" } }, // both makers start with it: then by name
        { "oxbow multi", { "MultiComp" } },
        { "hall kestrel", { "Reverb Hall" } },
        { "zzz", {} },
    };

    // One picker serves all cases, so each also shows that the previous query's rows and selection
    // are replaced. The last case must be one without matches, because the check after the loop
    // confirms with nothing selected.
    open();
    for (const auto& c : cases)
    {
        type (c.typed);
        EXPECT_EQ (names (picker->getVisibleRows()), c.rows) << c.typed;
        EXPECT_EQ (picker->getPinnedCount(), 0) << c.typed;
        EXPECT_EQ (picker->hasSelection(), ! c.rows.empty()) << c.typed;
        if (! c.rows.empty())
        {
            EXPECT_EQ (picker->getTable().getSelectedRow(), 0) << c.typed;
            EXPECT_EQ (picker->getSelectedDescription().name, picker->getVisibleRows()[0].name) << c.typed;
        }
    }

    // Nothing to load: the picker stays open.
    picker->confirmSelection();
    EXPECT_TRUE (chosen.empty());
    EXPECT_EQ (closes, 0);
}

TEST_F (PluginPickerTest, BrowsingPinsTheFiveMostUsedInUsageOrderUntilSomethingIsTyped)
{
    // Three listed plugins have counts, so there are three pins although five are possible. The
    // other four follow by name ignoring case: compander, Compressor, Delay, MultiComp.
    use ("Gate", 10);
    use ("Echo", 5);
    use ("Reverb Hall", 3);
    PluginUsageStats::get().recordLoad (plugin ("Not In This List", "Nobody")); // no row: not counted

    auto& p = open();
    EXPECT_EQ (
        names (p.getVisibleRows()),
        (std::vector<juce::String> { "Gate", "Echo", "Reverb Hall", "compander", "Compressor", "Delay", "MultiComp" }));
    EXPECT_EQ (p.getPinnedCount(), 3);
    EXPECT_EQ (p.getSelectedDescription().name, "Gate");

    // Name descending: the pins keep their place, the rest reverses, nothing appears twice.
    p.getTable().getHeader().setSortColumnId (PluginPickerDialog::nameColumn, false);
    // The JUCE header reports a changed sort column later, through a message. Calling the model
    // here applies the order at once, so the rows can be read without pumping.
    p.sortOrderChanged (PluginPickerDialog::nameColumn, false);
    EXPECT_EQ (
        names (p.getVisibleRows()),
        (std::vector<juce::String> { "Gate", "Echo", "Reverb Hall", "MultiComp", "Delay", "Compressor", "compander" }));
    EXPECT_EQ (p.getPinnedCount(), 3);

    type ("e");
    EXPECT_EQ (p.getPinnedCount(), 0);
    EXPECT_TRUE (p.getClearSearchButton().isVisible());

    // A header click while searching sorts the matches but pins nothing.
    p.sortOrderChanged (PluginPickerDialog::nameColumn, false);
    EXPECT_EQ (p.getPinnedCount(), 0);

    // triggerClick() posts the click as a message, so the box is still filled until the loop has
    // run.
    p.getClearSearchButton().triggerClick();
    ko::test::pumpMessagesFor (20);
    EXPECT_TRUE (p.getSearchField().isEmpty());
    EXPECT_FALSE (p.getClearSearchButton().isVisible());
    EXPECT_EQ (p.getPinnedCount(), 3);
    // All seven candidates are back: the three pinned ones are moved to the top, not repeated
    // below.
    EXPECT_EQ (p.getVisibleRows().size(), candidates.size());
}

TEST_F (PluginPickerTest, AHeaderClickKeepsTheSelectedRowPositionAndFollowsItsNewRow)
{
    auto& p = open();
    // With no usage recorded nothing is pinned, so the rows run compander, Compressor, Delay, and
    // row 2 is Delay.
    click (2);
    ASSERT_EQ (p.getSelectedDescription().name, "Delay");

    p.getTable().getHeader().setSortColumnId (PluginPickerDialog::nameColumn, false);
    p.sortOrderChanged (PluginPickerDialog::nameColumn, false);
    // The selection belongs to the position and not to the plugin. Descending order starts Reverb
    // Hall, MultiComp, Gate, so row 2 now means Gate and the selected description has to change
    // with it.
    EXPECT_EQ (p.getTable().getSelectedRow(), 2);
    EXPECT_EQ (p.getSelectedDescription().name, p.getVisibleRows()[2].name);
    EXPECT_EQ (p.getSelectedDescription().name, "Gate");
}

TEST_F (PluginPickerTest, ThePanelHintNamesTheClickThatLoads)
{
    auto& p = open();
    EXPECT_TRUE (p.getHint().getText().contains ("Double-click a row to load it here")) << p.getHint().getText();

    click (2);
    EXPECT_TRUE (chosen.empty()) << "a single click selects";
    // Copied before the double-click, so the expected name does not depend on what loading does to
    // the rows.
    const auto third = p.getVisibleRows()[2].name;
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent twice (juce::Desktop::getInstance().getMainMouseSource(), { 20.0f, 10.0f }, {}, 0.0f, 0.0f,
                                  0.0f, 0.0f, 0.0f, &p.getTable(), &p.getTable(), now, { 20.0f, 10.0f }, now, 2, false);
    p.cellDoubleClicked (2, PluginPickerDialog::nameColumn, twice);
    EXPECT_EQ (chosen, std::vector<juce::String> { third });
    EXPECT_EQ (closes, 1);
}

TEST_F (PluginPickerTest, KeysLoadTheHighlightedRowAndEscapeCancels)
{
    // The close count runs on through this test: Return in the table makes it 1, Escape from the
    // table 2 and Escape from the search box 3. That works because onClose leaves the picker
    // alive.
    auto& p = open();
    putOnDesktop();

    // A click selects and loads nothing; the arrows move on; Return in the table loads.
    click (2);
    EXPECT_TRUE (chosen.empty());
    // The arrow starts from the clicked row 2 and so lands on row 3, which shows that a click also
    // sets the place the keys move from.
    press (p.getTable(), juce::KeyPress (juce::KeyPress::downKey));
    EXPECT_EQ (p.getSelectedDescription().name, p.getVisibleRows()[3].name);
    press (p.getTable(), juce::KeyPress (juce::KeyPress::returnKey));
    EXPECT_EQ (chosen, std::vector<juce::String> { p.getVisibleRows()[3].name });
    EXPECT_EQ (closes, 1);

    // Return with a modifier on the picker itself does nothing; Escape from the table closes.
    for (const auto modifier :
         { juce::ModifierKeys::shiftModifier, juce::ModifierKeys::ctrlModifier, juce::ModifierKeys::altModifier })
    {
        // The picker itself takes the focus here, so neither the table nor the search box can
        // handle the key before it. Both counts checked after the loop must be unchanged for all
        // three modifiers.
        press (p, juce::KeyPress (juce::KeyPress::returnKey, modifier, 0));
        press (p, juce::KeyPress (juce::KeyPress::escapeKey, modifier, 0));
    }
    EXPECT_EQ (chosen.size(), 1u);
    EXPECT_EQ (closes, 1);

    press (p.getTable(), juce::KeyPress (juce::KeyPress::escapeKey));
    EXPECT_EQ (closes, 2);
    press (p.getSearchField(), juce::KeyPress (juce::KeyPress::escapeKey));
    // A JUCE text editor passes Escape and Return to its listeners through posted messages, unlike
    // the table, whose effect was checked straight after the key.
    ko::test::pumpMessagesFor (20);
    EXPECT_EQ (closes, 3);

    // Return in the search box loads the best match of what was typed.
    type ("multi");
    press (p.getSearchField(), juce::KeyPress (juce::KeyPress::returnKey));
    ko::test::pumpMessagesFor (20);
    EXPECT_EQ (chosen.back(), "MultiComp");
    EXPECT_EQ (chosen.size(), 2u);
}

TEST_F (PluginPickerTest, CellsShowFormatAndLatencyAsTheUserReadsThem)
{
    // The source gives samples and the cells show milliseconds at 48 samples each: 64 / 48 = 1.33,
    // 1024 / 48 = 21.33, and 1 / 48 rounds to 0.02. Zero is a real measurement and reads 0.00,
    // while both negative values read n/a.
    std::map<juce::String, int> latencies { { "Reverb Hall", 64 }, { "Echo", 0 },  { "Compressor", 1024 },
                                            { "MultiComp", -1 },   { "Gate", -2 }, { "compander", 48000 },
                                            { "Delay", 1 } };
    auto& p = open ([&] (const juce::PluginDescription& d) { return latencies[d.name]; });
    EXPECT_EQ (p.getTable().getHeader().getNumColumns (true), 5);

    // Keyed by name, so this check does not depend on the row order, which is tested separately
    // below.
    std::map<juce::String, juce::String> shown;
    for (int row = 0; row < p.getVisibleRows().size(); ++row)
        shown[p.getVisibleRows()[row].name] = p.getCellText (row, PluginPickerDialog::latencyColumn);
    EXPECT_EQ (shown,
               (std::map<juce::String, juce::String> { { "Reverb Hall", "1.33" },
                                                       { "Echo", "0.00" },
                                                       { "Compressor", "21.33" },
                                                       { "MultiComp", "n/a" },
                                                       { "Gate", "n/a" },
                                                       { "compander", "1000.00" },
                                                       { "Delay", "0.02" } }));

    EXPECT_EQ (p.getCellText (rowOf ("compander"), PluginPickerDialog::formatColumn), "AU") << "any letter case";
    EXPECT_EQ (p.getCellText (rowOf ("Echo"), PluginPickerDialog::formatColumn), "VST3");

    // Ascending latency: unmeasurable, not yet measured, then measured upwards; descending reverses.
    p.getTable().getHeader().setSortColumnId (PluginPickerDialog::latencyColumn, true);
    // The two n/a rows still have an order between them: Gate holds -2 and MultiComp -1, so the
    // raw numbers are compared and not the cell texts.
    p.sortOrderChanged (PluginPickerDialog::latencyColumn, true);
    EXPECT_EQ (
        names (p.getVisibleRows()),
        (std::vector<juce::String> { "Gate", "MultiComp", "Echo", "Delay", "Reverb Hall", "Compressor", "compander" }));
    p.getTable().getHeader().setSortColumnId (PluginPickerDialog::latencyColumn, false);
    p.sortOrderChanged (PluginPickerDialog::latencyColumn, false);
    EXPECT_EQ (
        names (p.getVisibleRows()),
        (std::vector<juce::String> { "compander", "Compressor", "Reverb Hall", "Delay", "Echo", "MultiComp", "Gate" }));
}

TEST_F (PluginPickerTest, WithoutALatencySourceThereIsNoLatencyColumn)
{
    auto& p = open();
    // Passing true counts visible columns, four here against five when open() is given a latency
    // source.
    EXPECT_EQ (p.getTable().getHeader().getNumColumns (true), 4);
    EXPECT_EQ (PluginPickerDialog::columnWidthsFor (696, false).latency, 0);
}

// Scans and loads change latencies while the user sorts by them: each row's latency is read
// once per sort, so the comparison stays a consistent order whatever the other thread does.
TEST_F (PluginPickerTest, SortingByLatencyReadsEachRowOnceWhileAnotherThreadChangesThem)
{
    candidates.clear();
    // Each name ends in its index, which the latency callback reads back to find the plugin's
    // slot: "Synthetic 37" uses latency[37].
    for (int i = 0; i < 400; ++i)
        candidates.add (plugin ("Synthetic " + juce::String (i), "Maker " + juce::String (i % 7)));

    // Atomics can be neither copied nor moved, so the vector is built at its full size and must
    // not grow. The candidates have to be complete by this point.
    std::vector<std::atomic<int>> latency ((size_t) candidates.size());
    std::atomic<int> reads { 0 };
    std::atomic<bool> stop { false };

    auto& p = open (
        [&] (const juce::PluginDescription& d)
        {
            ++reads;
            return latency[(size_t) d.name.getTrailingIntValue()].load (std::memory_order_relaxed);
        });
    p.getTable().getHeader().setSortColumnId (PluginPickerDialog::latencyColumn, true);

    std::thread changer (
        [&]
        {
            // Walks through the slots in turn and stores a scattered value from -2 to 1997, so the
            // negative markers occur too. For n = 1 the remainder is 1761 and slot 1 gets 1759.
            // The unsigned product may wrap, which is well defined.
            for (unsigned n = 1; ! stop.load(); ++n)
                latency[n % latency.size()].store ((int) ((n * 2654435761u) % 2000u) - 2, std::memory_order_relaxed);
        });

    for (int round = 0; round < 30; ++round)
    {
        // Reset for each round, because opening the picker and earlier sorts may have read
        // latencies too. Reading inside the comparison would give far more than 400 reads for 400
        // rows.
        reads = 0;
        p.applyCurrentSort();
        EXPECT_EQ (reads.load(), candidates.size());
        EXPECT_EQ (p.getVisibleRows().size(), candidates.size()) << "every row exactly once";
    }

    // The thread has to be joined before the locals it refers to go out of scope. The checks in
    // the loop above are EXPECT for that reason: a fatal one would return early and destroy a
    // running std::thread, which ends the process.
    stop = true;
    changer.join();

    // With the values still, the order is by them.
    p.applyCurrentSort();
    // Comparing neighbours is enough to prove the whole order. Equal values are allowed, since
    // several slots can hold the same latency.
    for (int row = 1; row < p.getVisibleRows().size(); ++row)
        EXPECT_LE (latency[(size_t) p.getVisibleRows()[row - 1].name.getTrailingIntValue()].load(),
                   latency[(size_t) p.getVisibleRows()[row].name.getTrailingIntValue()].load());
}

TEST_F (PluginPickerTest, PanelLayoutGivesTheKeyboardRoomBelowTheSearchRow)
{
    auto& p = open();
    // The table is 24 narrower than the panel. Opening the keyboard later takes 332 - 88 = 244
    // from the table's height, and toggling alone must redo the layout, as the size is not set
    // again.
    p.setSize (720, 500);
    EXPECT_EQ (p.getTable().getHeight(), 332);
    EXPECT_EQ (p.getTable().getWidth(), 696);

    p.toggleTouchKeyboard();
    EXPECT_TRUE (p.getTouchKeyboard().isVisible());
    EXPECT_EQ (p.getTable().getHeight(), 88);
    EXPECT_EQ (p.getTouchKeyboard().getY(), p.getSearchField().getBottom() + 4);
    EXPECT_GE (p.getTable().getY(), p.getTouchKeyboard().getBottom());

    p.setSize (460, 340); // the smallest the corner allows: the keys take all that is left
    EXPECT_EQ (p.getTable().getHeight(), 0);

    p.toggleTouchKeyboard();
    EXPECT_FALSE (p.getTouchKeyboard().isVisible());
    EXPECT_GT (p.getTable().getHeight(), 0);

    const struct
    {
        // The name column takes what the others leave: without latency it grows by that column's
        // 82, from 275 to 357. At 300 the widths add up to 466, more than the table has, so
        // columns stop shrinking at a minimum.
        int tableWidth;
        bool latency;
        int name, format, manufacturer, type, latencyWidth;
    } widths[] = {
        { 696, true, 275, 69, 123, 137, 82 },
        { 300, true, 140, 56, 100, 100, 70 },
        { 696, false, 357, 69, 123, 137, 0 },
    };
    for (const auto& w : widths)
    {
        const auto got = PluginPickerDialog::columnWidthsFor (w.tableWidth, w.latency);
        EXPECT_EQ (std::vector<int> ({ got.name, got.format, got.manufacturer, got.type, got.latency }),
                   std::vector<int> ({ w.name, w.format, w.manufacturer, w.type, w.latencyWidth }))
            << w.tableWidth << (w.latency ? " with latency" : "");
    }
}

TEST_F (PluginPickerTest, AHintTooLongForOneLineGetsASecondInsteadOfBeingCut)
{
    auto& p = open();
    // The same text is laid out at two widths. The second line adds 16 to the hint's height, and
    // the search box must move down with it and keep its gap of 6.
    p.setSize (720, 500);
    EXPECT_EQ (p.getHint().getHeight(), 18);

    p.setSize (560, 500); // the panel's hint no longer fits on one line
    EXPECT_EQ (p.getHint().getHeight(), 34);
    EXPECT_EQ (p.getSearchField().getY(), p.getHint().getBottom() + 6);
}

TEST_F (PluginPickerTest, DraggedRowsCarryTheCatalogueIdentityOnly)
{
    auto& p = open();
    juce::SparseSet<int> rows;
    // The range is half open, so rows 1 and 2 are dragged, yet the description names the first of
    // them alone.
    rows.addRange ({ 1, 3 });
    EXPECT_EQ (p.getDragSourceDescription (rows).toString(),
               "koplug:" + p.getVisibleRows()[1].createIdentifierString());

    juce::SparseSet<int> outside;
    // Row 50 lies beyond the seven rows. Such a drag, like one with no rows, must give a void
    // value instead of an identifier.
    outside.addRange ({ 50, 51 });
    EXPECT_TRUE (p.getDragSourceDescription (outside).isVoid());
    EXPECT_TRUE (p.getDragSourceDescription ({}).isVoid());
    EXPECT_EQ (closes, 0);
}

//==============================================================================
// The prepared query ranks exactly as the text it came from, including the forms that used
// to cost a trimmed copy per plugin and names with characters beyond ASCII.
TEST (PluginRankingPrepared, MatchesTheTextItWasMadeFrom)
{
    // Lower tiers rank first: 0 name start, 1 maker start, 2 inside the name, 3 inside the maker,
    // 4 words found separately. Position is the index in the name, or 1000000 when the match is in
    // the maker. "hall kestrel" has position 7, where "Hall" starts in "Reverb Hall". A query of
    // blanks matches with tier 0.
    const struct
    {
        const char *name, *maker, *query; // UTF-8
        bool matched;
        int tier, position;
    } cases[] = {
        { "ZamComp", "Damien", "zam ", true, 0, 0 },
        { "ZamComp", "Damien", "  DAM", true, 1, 1000000 },
        { "Über Delay", "Kestrel", "delay", true, 2, 5 }, // code points, not bytes
        { "Délai Über", "Kestrel", "Über", true, 2, 6 },  // a first character beyond ASCII
        { "Reverb", "Über Labs", "labs", true, 3, 1000000 },
        { "Reverb Hall", "Kestrel", "hall kestrel ", true, 4, 7 },
        { "Reverb", "Kestrel", "kestrel  \t ", true, 1, 1000000 },
        { "Reverb", "Kestrel", "verb \t", true, 2, 2 },
        { "Reverb", "Kestrel", "rev xyz", false, PluginSearchRank::noMatch, PluginSearchRank::noMatch },
        { "Reverb", "Kestrel", "   ", true, 0, 0 },
    };

    for (const auto& c : cases)
    {
        const PreparedPluginQuery prepared (juce::String::fromUTF8 (c.query));
        const auto rank
            = rankPlugin (plugin (juce::String::fromUTF8 (c.name), juce::String::fromUTF8 (c.maker)), prepared);
        // Compared as one vector, so a failure prints all three numbers together; matched becomes
        // 1 or 0.
        EXPECT_EQ (std::vector<int> ({ rank.matched, rank.tier, rank.position }),
                   std::vector<int> ({ c.matched, c.tier, c.position }))
            << c.name << " / " << c.maker << " / '" << c.query << "'";
    }
}

//==============================================================================
class MostUsedMenuTest : public ko::test::HomeTest
{
protected:
    // This is where the store is handed these settings; the later recordLoad() calls save without
    // naming them, so load() has to come first.
    void SetUp() override
    {
        properties.setStorageParameters (ko::settingsOptions());
        ASSERT_NE (properties.getUserSettings(), nullptr);
        properties.getUserSettings()->setValue ("pluginUsageCounts", juce::String());
        stats().load (properties);
    }

    void TearDown() override { stats().removeAll(); }

    static PluginUsageStats& stats() { return PluginUsageStats::get(); }

    // Plugin number i is loaded count - i + 1 times, so the counts fall strictly and no tie
    // affects the order. fill(6) gives P0 seven loads, P1 six, and P5 two.
    void fill (int count)
    {
        for (int i = 0; i < count; ++i)
            for (int n = 0; n <= count - i; ++n)
                stats().recordLoad (plugin ("P" + juce::String (i), "M"));
    }

    // Opens the file anew, so the result is what was really saved and not a value still in memory.
    // The marker text tells a missing key from a stored empty one.
    juce::String onDisk() const
    {
        juce::PropertiesFile file (home.settingsFile(), ko::settingsOptions());
        return file.getValue ("pluginUsageCounts", "<absent>");
    }

    // Turns each entry into "id text", with "(off)" for a disabled one, so a test compares ids,
    // order, wording and state in one go.
    static std::vector<std::string> items (const juce::PopupMenu& menu)
    {
        std::vector<std::string> result;
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            const auto& item = it.getItem();
            result.push_back (
                item.isSeparator
                    ? std::string ("---")
                    : (juce::String (item.itemID) + (item.isEnabled ? " " : " (off) ") + item.text).toStdString());
        }
        return result;
    }

    juce::ApplicationProperties properties;
};

TEST_F (MostUsedMenuTest, ListsTheTopFiveAndRemovesOneOrAll)
{
    EXPECT_EQ (items (MostUsedMenu::build (stats().topEntries (5))),
               std::vector<std::string> { "1 (off) (empty - load plugins to build the list)" });

    fill (6);
    // Item ids are 100 plus an index into this snapshot, so apply() must get the list the menu was
    // built from. After P1 is removed, 101 still means P1 here, whereas a fresh list would have P2
    // in that place.
    const auto snapshot = stats().topEntries (5);
    EXPECT_EQ (items (MostUsedMenu::build (snapshot)),
               (std::vector<std::string> { "100 Remove: P0  (x7)", "101 Remove: P1  (x6)", "102 Remove: P2  (x5)",
                                           "103 Remove: P3  (x4)", "104 Remove: P4  (x3)", "---", "2 Remove all" }));

    const auto before = onDisk();
    MostUsedMenu::apply (0, snapshot, stats());   // dismissed
    MostUsedMenu::apply (105, snapshot, stats()); // not an item
    // Six and not five: P5 is in the store though the menu does not show it.
    EXPECT_EQ (stats().allEntries().size(), 6u);

    MostUsedMenu::apply (101, snapshot, stats());
    EXPECT_EQ (stats().allEntries().size(), 5u);
    EXPECT_EQ (stats().topEntries (1)[0].name, "P0");
    // The tab and line break tie the match to a whole name field, so an identifier that contains
    // the same letters does not count.
    EXPECT_FALSE (onDisk().contains ("\tP1\n"));
    EXPECT_NE (onDisk(), before);

    // Already gone: the store stays as it is and the value is written again all the same.
    properties.getUserSettings()->setValue ("pluginUsageCounts", "stale");
    // Puts the stale text on disk first, so finding P0 there afterwards proves that apply() wrote
    // the file even though it had nothing to remove.
    properties.getUserSettings()->saveIfNeeded();
    MostUsedMenu::apply (101, snapshot, stats());
    EXPECT_EQ (stats().allEntries().size(), 5u);
    EXPECT_TRUE (onDisk().contains ("\tP0\n")) << onDisk();

    MostUsedMenu::apply (MostUsedMenu::removeAllId, snapshot, stats());
    EXPECT_TRUE (stats().allEntries().empty()) << "also the entries beyond the five shown";
    EXPECT_EQ (onDisk(), "");
}

// A TAB or line break in a plugin's metadata must not split its stored record.
TEST_F (MostUsedMenuTest, UsageRecordsSurviveTabsAndLineBreaksInNames)
{
    auto odd = plugin ("Tab\tName\r\nTwo", "M");
    stats().recordLoad (odd);
    stats().recordLoad (plugin ("Plain", "M"));

    stats().load (properties); // read back what was written
    const auto entries = stats().allEntries();
    ASSERT_EQ (entries.size(), 2u) << onDisk();
    // Entries come in identifier order, which is not what is tested here, so the odd one is found
    // by elimination.
    const auto& first = entries[0].name == "Plain" ? entries[1] : entries[0];
    // Each of the three characters becomes one blank, so CR LF leaves two between "Name" and
    // "Two". The identifier is built from the name as well and needs the same treatment.
    EXPECT_EQ (first.name, "Tab Name  Two");
    EXPECT_EQ (first.count, 1);
    EXPECT_FALSE (first.identifier.containsAnyOf ("\t\r\n"));
}
} // namespace
} // namespace ko
