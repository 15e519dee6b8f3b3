/*
 * Checks the ordering and search functions on made-up rows, then the plugin manager panel with its
 * catalogue, My list and blacklist. The fixture fills a manager with ten real plugins and builds
 * the panel on it. Tests drive the panel through button handlers, drops, menu choices and alert
 * windows, and read the outcome from the lists, the manager and a count of settings writes. The
 * manager holds the state and the panel shows it, so rows reflect a direct change to the manager
 * after a refresh. Dialogs and search edits finish through the message loop, so messages are
 * pumped before their results are checked.
 */
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "Support/SettingsWriteCounter.h"
#include "Catalogue/CatalogueFixture.h"
#include "Catalogue/PluginScanManager.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"
#include "Support/X11Errors.h"
#include "UI/Plugins/PluginListOrdering.h"
#include "UI/Plugins/PluginManagerComponent.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace
{
using ko::PluginManagerComponent;
using ko::test::makePlugin;

// Keeps the order of the rows, so joining the result gives one string that pins both content and
// order.
juce::StringArray namesOf (const juce::Array<juce::PluginDescription>& rows)
{
    juce::StringArray names;
    for (const auto& d : rows)
        names.add (d.name);
    return names;
}

// Gives the key under which the manager's time bypass and validation maps hold a plugin.
std::string idOf (const juce::PluginDescription& d)
{
    return d.createIdentifierString().toStdString();
}

using ko::test::SettingsWriteCounter;

//==============================================================================
// The field order, with the per-row facts given directly.
struct Row
{
    const char* name;
    const char* maker;
    const char* format;
    // Zero is a real latency and sorts as the smallest. The negative values -1 and -2 both mean
    // there is no number to sort by.
    int latency;
    bool lookahead;
};

// Names and makers mix upper and lower case on purpose: "Beta Audio" and "beta audio" must count
// as one maker, and "bravo" must sort between "Alpha" and "charlie". The order here matches none
// of the expected results, so a sort that does nothing fails.
const Row orderRows[] = {
    { "delta", "Beta Audio", "VST3", 64, false }, //
    { "Alpha", "beta audio", "VST3", -1, true },  //
    { "charlie", "Zed", "AudioUnit", 0, false },  //
    { "Echo", "Acme", "VST3", -2, true },         //
    { "bravo", "Acme", "AudioUnit", 128, false }, //
};

// Each row gets its own uid and path, so no two descriptions share an identity even where maker
// and format agree.
juce::Array<juce::PluginDescription> orderFixture()
{
    juce::Array<juce::PluginDescription> rows;
    int uid = 1;
    for (const auto& r : orderRows)
        rows.add (makePlugin (r.name, juce::String ("/opt/vst3/") + r.name + ".vst3", uid++, r.maker, r.format));
    return rows;
}

// The match is exact, including letter case. An unknown name gives null.
const Row* rowNamed (const juce::String& name)
{
    for (const auto& r : orderRows)
        if (name == r.name)
            return &r;
    return nullptr;
}

// Both lambdas dereference what rowNamed returns, so these keys work just for rows whose names are
// in orderRows.
ko::PluginOrderKeys fixtureKeys()
{
    ko::PluginOrderKeys keys;
    keys.latencySamples = [] (const juce::PluginDescription& d) { return rowNamed (d.name)->latency; };
    keys.hasLookahead = [] (const juce::PluginDescription& d) { return rowNamed (d.name)->lookahead; };
    return keys;
}

TEST (PluginListOrderingTest, EachFieldInBothDirections)
{
    struct Case
    {
        // Held as an int so that the table can also carry 17, a value outside the known fields;
        // the cast happens at the call.
        int field;
        bool ascending;
        const char* expected;
    };
    // Descending is not simply the ascending list reversed. By manufacturer, ascending gives Acme
    // (bravo, Echo), Beta (Alpha, delta), Zed (charlie); descending turns the maker groups round
    // but leaves bravo before Echo. By lookahead, ascending puts the rows that have it first.
    const Case cases[] = {
        { ko::sortByName, true, "Alpha bravo charlie delta Echo" },
        { ko::sortByName, false, "Echo delta charlie bravo Alpha" },
        // Equal manufacturers (letter case ignored) keep the name ascending in both directions.
        { ko::sortByManufacturer, true, "bravo Echo Alpha delta charlie" },
        { ko::sortByManufacturer, false, "charlie Alpha delta bravo Echo" },
        // Unknown and unmeasurable latencies go last in both directions, by name.
        { ko::sortByLatency, true, "charlie delta bravo Alpha Echo" },
        { ko::sortByLatency, false, "bravo delta charlie Alpha Echo" },
        { ko::sortByType, true, "bravo charlie Alpha delta Echo" },
        { ko::sortByType, false, "Alpha delta Echo bravo charlie" },
        { ko::sortByLookahead, true, "Alpha Echo bravo charlie delta" },
        { ko::sortByLookahead, false, "bravo charlie delta Alpha Echo" },
        { 17, true, "Alpha bravo charlie delta Echo" }, // an unknown field orders by name
    };

    const auto rows = orderFixture();
    for (const auto& c : cases)
    {
        const auto ordered
            = ko::orderByField (rows, static_cast<ko::PluginSortField> (c.field), c.ascending, fixtureKeys());
        EXPECT_EQ (namesOf (ordered).joinIntoString (" "), c.expected)
            << "field " << c.field << (c.ascending ? " ascending" : " descending");
    }
    EXPECT_EQ (namesOf (rows).joinIntoString (" "), "delta Alpha charlie Echo bravo"); // input untouched
}

// Latencies change while the lists are sorted (scans and loads store them from other threads).
// Each row's latency is read once and the sort works on what was read: a lookup per comparison
// would see a different value every time and hand std::sort an inconsistent order.
TEST (PluginListOrderingTest, ReadsEachRowsLatencyOnceAndSortsWhatItRead)
{
    juce::Array<juce::PluginDescription> rows;
    for (int i = 0; i < 300; ++i)
        rows.add (makePlugin ("P" + juce::String (i), "/opt/vst3/P" + juce::String (i) + ".vst3", i + 1));

    // Together these prove the point of the test: calls counts the lookups of one sort, and seen
    // keeps the value handed out for each name. With exactly one call per row, seen holds just
    // what the sort worked on.
    int calls = 0;
    std::map<juce::String, int> seen;
    // The fixed seed makes each run use the same sequence of values.
    juce::Random random (7);
    ko::PluginOrderKeys keys;
    keys.latencySamples = [&] (const juce::PluginDescription& d)
    {
        ++calls;
        // nextInt (2000) gives 0 to 1999, so the value runs from -2 to 1997.
        const int value = random.nextInt (2000) - 2; // a new answer on every call, negatives included
        seen[d.name] = value;
        return value;
    };

    for (const bool ascending : { true, false })
    {
        // Cleared for each direction, because the second sort reads all latencies afresh and must
        // be judged by its own values.
        calls = 0;
        seen.clear();
        const auto ordered = ko::orderByField (rows, ko::sortByLatency, ascending, keys);
        EXPECT_EQ (calls, rows.size());
        ASSERT_EQ (ordered.size(), rows.size());
        const auto names = namesOf (ordered);
        // A set drops duplicates, so equal sizes show that no row was lost or doubled by the sort.
        EXPECT_EQ (std::set<juce::String> (names.begin(), names.end()).size(), (size_t) rows.size());

        for (int i = 1; i < ordered.size(); ++i)
        {
            const int a = seen[ordered[i - 1].name], b = seen[ordered[i].name];
            // Once a negative value appears, everything after it must be negative too. With a = 12
            // and b = -1 the check passes; with a = -1 and b = 12 it fails, in either direction.
            if (a < 0 || b < 0)
            {
                EXPECT_TRUE (b < 0) << "a negative latency before a known one at " << i;
            }
            else if (a != b)
            {
                // Equal values are skipped above, so this compares two different known latencies:
                // a < b must hold when ascending and must not when descending.
                EXPECT_EQ (a < b, ascending) << "at " << i;
            }
        }
    }
}

// For "eq" the expected ranks are: name starts with it (EQ Five, eq two), maker starts with it
// (Verb), name contains it (Bus EQ), maker contains it (Gate). Letter case is ignored, and "Tilt
// Q" drops out because it has no "eq" in a row.
TEST (PluginListOrderingTest, SearchRanksByRelevanceWhateverTheField)
{
    juce::Array<juce::PluginDescription> rows;
    rows.add (makePlugin ("Tilt Q", "/opt/vst3/Tilt.vst3", 1, "Hollow"));
    rows.add (makePlugin ("Bus EQ", "/opt/vst3/Bus.vst3", 2, "Hollow"));
    rows.add (makePlugin ("eq two", "/opt/vst3/Two.vst3", 3, "Hollow"));
    rows.add (makePlugin ("EQ Five", "/opt/vst3/Five.vst3", 4, "Hollow"));
    rows.add (makePlugin ("Verb", "/opt/vst3/Verb.vst3", 5, "EQualia"));   // maker starts with it
    rows.add (makePlugin ("Gate", "/opt/vst3/Gate.vst3", 6, "Big EQ Co")); // maker contains it

    // Declared before the properties and the manager, so it is destroyed after both of them.
    ko::test::TempHome home;
    juce::ApplicationProperties properties;
    properties.setStorageParameters (ko::settingsOptions());
    juce::AudioPluginFormatManager formats;
    ko::PluginScanManager manager (formats, properties);

    // The same string is expected for all ten combinations: while a search is active, neither
    // field nor direction may change the order.
    for (const int field : { 0, 1, 2, 3, 4 })
        for (const bool ascending : { true, false })
            EXPECT_EQ (
                namesOf (ko::filterAndOrder (rows, "eq", static_cast<ko::PluginSortField> (field), ascending, manager))
                    .joinIntoString ("|"),
                "EQ Five|eq two|Verb|Bus EQ|Gate");

    EXPECT_EQ (namesOf (ko::filterAndOrder (rows, "tilt", ko::sortByName, true, manager)).joinIntoString ("|"),
               "Tilt Q");
    EXPECT_TRUE (ko::filterAndOrder (rows, "nothing like it", ko::sortByName, true, manager).isEmpty());
}

//==============================================================================
// A catalogue of real descriptions: the zam plugins and our safe fixtures.
class PluginManagerListTest : public ko::test::CatalogueFixture
{
protected:
    // Adds seven zam plugins and three fixtures, which is where the total of 10 in the titles
    // comes from. A failed ASSERT here keeps the test body from running, so a plugin that can't be
    // described shows up as a setup failure and not as a wrong count later.
    void SetUp() override
    {
        ko::test::tolerateXErrors(); // the editors open real alert windows
        CatalogueFixture::SetUp();
        auto& m = start();
        for (const auto* name : { "ZaMaximX2", "ZamComp", "ZamCompX2", "ZamGate", "ZamEQ2", "ZamVerb", "ZamDelay" })
        {
            const auto d = ko::test::describeZam (name);
            ASSERT_TRUE (d.name.isNotEmpty()) << name;
            m.knownList.addType (d);
        }
        for (const auto* name :
             { ko::test::fixtures::gain, ko::test::fixtures::latency, ko::test::fixtures::instrument })
        {
            const auto d = ko::test::describeFirstPlugin (ko::test::fixturePlugin (name));
            ASSERT_TRUE (d.name.isNotEmpty()) << name;
            m.knownList.addType (d);
        }
        // Saved before the panel exists and before a test creates its write counter, so this write
        // is not part of what the tests count.
        m.saveToProperties();
        panel = std::make_unique<PluginManagerComponent> (m);
    }

    // The panel was built on the manager from the base fixture, so it has to go before the base
    // class tears down.
    void TearDown() override
    {
        panel.reset();
        CatalogueFixture::TearDown();
    }

    // Returns a copy of the catalogue entry. A missing name records a failure and gives an empty
    // description, so the test goes on and may report follow-up failures; the first message names
    // the cause.
    juce::PluginDescription known (const juce::String& name)
    {
        for (const auto& d : manager->knownList.getTypes())
            if (d.name == name)
                return d;
        ADD_FAILURE() << "not in the catalogue: " << name;
        return {};
    }

    // Goes through the current panel, so a reference taken here must not be used after the panel
    // is reset or rebuilt.
    ko::PluginBucketList& list (ko::PluginBucket b) { return *panel->getList (b); }

    juce::StringArray rowsOf (ko::PluginBucket b) { return namesOf (list (b).getItems()); }

    // Replaces the selection of one list and leaves the other lists alone. Names that are not
    // shown are skipped, and an empty array just clears the selection.
    void select (ko::PluginBucket b, const juce::StringArray& names)
    {
        auto& box = list (b).getListBox();
        box.deselectAllRows();
        const auto& items = list (b).getItems();
        // The last argument of selectRow is false so that each matching row is added to the
        // selection; with true, just the last match would stay selected.
        for (int i = 0; i < items.size(); ++i)
            if (names.contains (items[i].name))
                box.selectRow (i, false, false);
    }

    // Starts a drag from one list with the given rows selected and drops it on another.
    void drag (ko::PluginBucket from, const juce::StringArray& names, ko::PluginBucket to)
    {
        select (from, names);
        // The description is a plain tag and does not say which rows are dragged. The panel
        // remembers those in dragItems and dragSourceBucket, so this call has to come before the
        // drop.
        const auto description = list (from).getDragSourceDescription (list (from).getListBox().getSelectedRows());
        ASSERT_EQ (description.toString(), "ko.plugins");
        const juce::DragAndDropTarget::SourceDetails details (description, &list (from), {});
        ASSERT_TRUE (list (to).isInterestedInDragSource (details));
        list (to).itemDragEnter (details);
        // A list accepts a drag of its own rows but shows no highlight for it, since dropping
        // there changes nothing.
        EXPECT_EQ (list (to).isDropHighlighted(), from != to);
        list (to).itemDropped (details);
        // No itemDragExit is sent here, so the drop itself has to clear the highlight.
        EXPECT_FALSE (list (to).isDropHighlighted());
    }

    // Dialogs may open a little after the call that asks for them, so this pumps messages until a
    // modal component appears. The result is null if none appears in time or if it is not an alert
    // window.
    juce::AlertWindow* openDialog()
    {
        ko::test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; }, 2000);
        return dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
    }

    // Closes the dialog as a button would: result 1 confirms and 0 cancels. The text must be set
    // before the modal state ends, because the dialog's handler reads it afterwards from the
    // message loop. The final pump lets remaining messages run before the caller checks the
    // outcome.
    void answer (juce::AlertWindow& window, const juce::String& editor, const juce::String& text, int result)
    {
        window.getTextEditor (editor)->setText (text);
        window.exitModalState (result);
        ko::test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }, 2000);
        ko::test::pumpMessagesFor (20);
    }

    std::unique_ptr<PluginManagerComponent> panel;
};

TEST_F (PluginManagerListTest, MovesSaveOncePerBatchAndKeepTheCountsRight)
{
    EXPECT_EQ (panel->catalogueTitle.getText(), "All plugins (10)");
    EXPECT_EQ (panel->myListTitle.getText(), "My list (0)");
    // Done on the manager directly and before the counter is created, so the first batch starts
    // with one blacklisted plugin and a clean count.
    manager->setUserBlacklisted (known ("ZamGate"), true, "clicks");

    SettingsWriteCounter counter (home.settingsFile());
    int before = counter.writes();
    select (ko::catalogueBucket, { "ZamComp", "ZamGate", "ZaMaximX2" });
    // onClick is called directly, so the handler has finished when the next line runs and no
    // messages need pumping.
    panel->addToMyListButton.onClick();
    EXPECT_EQ (counter.writes() - before, 1);
    EXPECT_EQ (rowsOf (ko::myListBucket).joinIntoString ("|"), "ZaMaximX2|ZamComp");
    EXPECT_EQ (rowsOf (ko::blacklistBucket).joinIntoString ("|"), "ZamGate");
    // A refused plugin does not stop the batch: two of the three selected are added, ZamGate stays
    // where it is, and the status line counts the one left out.
    EXPECT_EQ (panel->getStatusText(),
               "Manager  -  1 plugin(s) not added: they are in the Blacklist (use Restore first)");
    EXPECT_EQ (panel->myListTitle.getText(), "My list (2)");
    EXPECT_EQ (panel->blacklistTitle.getText(), "Blacklist (1)");
    // The catalogue still lists everything. My list and the blacklist mark plugins and do not take
    // them out of it.
    EXPECT_EQ (panel->catalogueTitle.getText(), "All plugins (10)");
    EXPECT_TRUE (list (ko::myListBucket).getSelectedDescriptions().isEmpty()); // a refresh clears the selection

    // Blacklisting from My list replaces a reason with an empty one and takes it out of My list.
    before = counter.writes();
    select (ko::myListBucket, { "ZamComp" });
    panel->blacklistFromMyListButton.onClick();
    select (ko::catalogueBucket, { "ZamGate" });
    panel->blacklistFromCatalogueButton.onClick();
    // Two clicks make two writes. The second one counts although ZamGate was blacklisted already,
    // because its reason changes from "clicks" to an empty one.
    EXPECT_EQ (counter.writes() - before, 2);
    // A move with nothing refused puts the plain title back, so the earlier "not added" note does
    // not linger.
    EXPECT_EQ (panel->getStatusText(), "Manager");
    EXPECT_EQ (rowsOf (ko::myListBucket).joinIntoString ("|"), "ZaMaximX2");
    EXPECT_EQ (rowsOf (ko::blacklistBucket).joinIntoString ("|"), "ZamComp|ZamGate");
    EXPECT_EQ (manager->getUserBlacklistReason (known ("ZamGate")), "");

    // Restore and Remove read only their own list's selection.
    before = counter.writes();
    select (ko::catalogueBucket, { "ZaMaximX2" });
    panel->removeButton.onClick(); // nothing selected in My list
    EXPECT_EQ (counter.writes() - before, 0);
    select (ko::blacklistBucket, { "ZamComp", "ZamGate" });
    panel->restoreButton.onClick();
    // Two plugins are restored with a single write, because saving happens once for the batch and
    // not once per plugin.
    EXPECT_EQ (counter.writes() - before, 1);
    EXPECT_TRUE (rowsOf (ko::blacklistBucket).isEmpty());
    EXPECT_EQ (rowsOf (ko::myListBucket).joinIntoString ("|"), "ZaMaximX2"); // restored, not into My list
    EXPECT_FALSE (manager->isUserBlacklisted (known ("ZamComp")));
}

TEST_F (PluginManagerListTest, DragsBetweenListsMoveIntoTheStateOfTheListDroppedOn)
{
    SettingsWriteCounter counter (home.settingsFile());
    int before = counter.writes();

    drag (ko::catalogueBucket, { "ZamComp", "ZamVerb" }, ko::myListBucket);
    EXPECT_EQ (rowsOf (ko::myListBucket).joinIntoString ("|"), "ZamComp|ZamVerb");
    drag (ko::myListBucket, { "ZamVerb" }, ko::blacklistBucket);
    EXPECT_EQ (rowsOf (ko::blacklistBucket).joinIntoString ("|"), "ZamVerb");
    EXPECT_FALSE (manager->isInMyList (known ("ZamVerb")));
    drag (ko::blacklistBucket, { "ZamVerb" }, ko::myListBucket); // refused: blacklisted
    EXPECT_EQ (rowsOf (ko::blacklistBucket).joinIntoString ("|"), "ZamVerb");
    // The catalogue stands for "no mark": a drop there lifts the blacklisting, and the next line
    // shows that it takes a plugin out of My list as well.
    drag (ko::blacklistBucket, { "ZamVerb" }, ko::catalogueBucket);
    drag (ko::myListBucket, { "ZamComp" }, ko::catalogueBucket);
    EXPECT_TRUE (rowsOf (ko::myListBucket).isEmpty());
    EXPECT_TRUE (rowsOf (ko::blacklistBucket).isEmpty());
    // Five drops were made. The one from the blacklist to My list was refused, so it must not
    // write the settings, which leaves four.
    EXPECT_EQ (counter.writes() - before, 4); // one per drop that changed something

    before = counter.writes();
    drag (ko::catalogueBucket, { "ZamComp" }, ko::catalogueBucket); // onto its own list: nothing
    EXPECT_EQ (counter.writes() - before, 0);
    EXPECT_EQ (panel->myListTitle.getText(), "My list (0)");

    // The picker's drags are not ours.
    const juce::DragAndDropTarget::SourceDetails picker (juce::String ("koplug:") + idOf (known ("ZamComp")), nullptr,
                                                         {});
    EXPECT_FALSE (list (ko::myListBucket).isInterestedInDragSource (picker));

    // A double click on the catalogue puts the plugin into My list.
    select (ko::catalogueBucket, {});
    const auto& items = list (ko::catalogueBucket).getItems();
    // The catalogue is sorted, so the row number has to be looked up by name. It stays -1 if
    // ZamVerb is not shown.
    int verb = -1;
    for (int i = 0; i < items.size(); ++i)
        if (items[i].name == "ZamVerb")
            verb = i;
    list (ko::catalogueBucket)
        .listBoxItemDoubleClicked (verb,
                                   juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f,
                                                     0.0f, 0.0f, 0.0f, 0.0f, panel.get(), panel.get(), juce::Time(), {},
                                                     juce::Time(), 2, false));
    EXPECT_EQ (rowsOf (ko::myListBucket).joinIntoString ("|"), "ZamVerb");
}

TEST_F (PluginManagerListTest, LiveModeLockRefusesEveryMove)
{
    manager->setUserBlacklisted (known ("ZamGate"), true, "old reason");
    panel->refreshLists();
    // Setting the flag does not touch the buttons by itself; updateMoveButtonsEnabled has to
    // follow to grey them out.
    panel->locked = true;
    panel->updateMoveButtonsEnabled();
    EXPECT_FALSE (panel->addToMyListButton.isEnabled());
    EXPECT_FALSE (panel->restoreButton.isEnabled());
    EXPECT_FALSE (panel->measureButton.isEnabled());

    SettingsWriteCounter counter (home.settingsFile());
    const int before = counter.writes();
    // A marker text: a move that went through would replace it with "Manager" or a note, so
    // finding it unchanged at the end shows that the refused calls did not touch the status
    // either.
    panel->statusLabel.setText ("untouched", juce::dontSendNotification);

    // From here the functions behind the buttons are called directly. Disabled buttons alone would
    // not stop a drag, a menu choice or a call already on its way, so each path has to check the
    // lock itself.
    panel->moveToState ({ known ("ZamComp") }, PluginManagerComponent::toMyList);
    select (ko::catalogueBucket, { "ZamComp" });
    panel->moveSelection (ko::catalogueBucket, PluginManagerComponent::toBlacklist);
    // A void description tells the list box not to start a drag at all.
    EXPECT_TRUE (list (ko::catalogueBucket)
                     .getDragSourceDescription (list (ko::catalogueBucket).getListBox().getSelectedRows())
                     .isVoid());

    // A drop prepared before the lock still changes nothing.
    panel->dragItems = { known ("ZamComp") };
    // Together with dragItems this is what a drag started before the lock would have left behind.
    // itemDropped is then called although the list said it is not interested, to show that the
    // drop checks the lock too.
    panel->dragSourceBucket = ko::catalogueBucket;
    const juce::DragAndDropTarget::SourceDetails details (juce::String ("ko.plugins"), nullptr, {});
    EXPECT_FALSE (list (ko::myListBucket).isInterestedInDragSource (details));
    list (ko::myListBucket).itemDropped (details);

    panel->editTimeBypass (known ("ZamComp"));
    panel->editBlacklistReason (known ("ZamGate"));
    // Gives a dialog time to open, so that finding no modal component means none was asked for and
    // not that it was merely late.
    ko::test::pumpMessagesFor (50);
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);

    const auto menu = panel->buildRowMenu (ko::catalogueBucket, known ("ZamGate"));
    // Entries with id 0, such as separators and headings, can't be chosen, so their enabled flag
    // is ignored.
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        EXPECT_FALSE (it.getItem().isEnabled && it.getItem().itemID != 0) << it.getItem().text;

    EXPECT_EQ (counter.writes() - before, 0);
    EXPECT_FALSE (manager->isInMyList (known ("ZamComp")));
    EXPECT_FALSE (manager->isUserBlacklisted (known ("ZamComp")));
    EXPECT_EQ (manager->getUserBlacklistReason (known ("ZamGate")), "old reason");
    EXPECT_EQ (panel->getStatusText(), "untouched");
}

TEST_F (PluginManagerListTest, RowMenuEditsTimeBypassWithinZeroToSixtySeconds)
{
    const auto comp = known ("ZamComp");
    struct Case
    {
        const char* typed;
        double stored; // 0: no entry
    };
    const Case cases[]
        = { { "6", 6.0 }, { "90", 60.0 }, { "  2.5s", 2.5 }, { "-3", 0.0 }, { "abc", 0.0 }, { "0", 0.0 } };

    for (const auto& c : cases)
    {
        manager->setInMyList (comp, true);
        {
            // The inner block releases the lock before the dialog opens. std::mutex is not
            // recursive, so holding it while the panel and manager run could block on the same
            // mutex.
            const std::lock_guard<std::mutex> lock (manager->listMutex);
            // Starts from 1.0 each time, so the cases that expect no entry show that an existing
            // one is erased, and the dialog has a known value to display.
            manager->pluginTimeBypass[idOf (comp)] = 1.0;
        }
        // 5 is the menu id of "Set Time Bypass...", as the text check at the end of this test
        // confirms.
        panel->runRowMenuChoice (5, comp);
        auto* window = openDialog();
        ASSERT_NE (window, nullptr) << c.typed;
        EXPECT_EQ (window->getTextEditorContents ("sec"), "1.0");
        answer (*window, "sec", c.typed, 1);

        EXPECT_DOUBLE_EQ (manager->getTimeBypassSeconds (comp), c.stored) << c.typed;
        const std::lock_guard<std::mutex> lock (manager->listMutex);
        // Looks into the map itself, because a reading of 0 seconds alone can't tell a stored zero
        // from a missing entry.
        EXPECT_EQ (manager->pluginTimeBypass.count (idOf (comp)), c.stored > 0.0 ? 1u : 0u) << c.typed;
    }

    // Saved at once: a fresh manager reads it back.
    panel->runRowMenuChoice (5, comp);
    answer (*openDialog(), "sec", "2.5", 1);
    // The panel refers to the manager that restart replaces, so it is destroyed first and then
    // rebuilt on the new one.
    panel.reset();
    EXPECT_DOUBLE_EQ (restart().getTimeBypassSeconds (comp), 2.5);
    panel = std::make_unique<PluginManagerComponent> (*manager);

    // Cancel writes nothing; the menu shows the current value.
    panel->runRowMenuChoice (5, comp);
    answer (*openDialog(), "sec", "9", 0);
    EXPECT_DOUBLE_EQ (manager->getTimeBypassSeconds (comp), 2.5);

    // Stays false both when the item is missing and when its text is wrong, so one check covers
    // both cases.
    bool found = false;
    const auto menu = panel->buildRowMenu (ko::myListBucket, comp);
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        if (it.getItem().itemID == 5)
            found = it.getItem().text == "Set Time Bypass... (2.5 s)";
    EXPECT_TRUE (found);
}

// The ids are the choices runRowMenuChoice takes. For a plugin in My list, 1 is ticked and can't
// be chosen again; for a blacklisted one, 2 is ticked while 1 and 3 are disabled.
TEST_F (PluginManagerListTest, RowMenuItemsFollowTheRowsState)
{
    const auto comp = known ("ZamComp");
    const auto gate = known ("ZamGate");
    manager->setInMyList (comp, true);
    manager->setUserBlacklisted (gate, true, {});

    // Writes each item as its id, then "e" if enabled and "t" if ticked, so "1t 2e" means 1 is
    // ticked but disabled and 2 can be chosen. An item that is absent leaves a gap in the ids,
    // such as the missing 4 in a My list row.
    const auto itemsOf = [this] (ko::PluginBucket b, const juce::PluginDescription& d)
    {
        juce::StringArray items;
        const auto menu = panel->buildRowMenu (b, d);
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (it.getItem().itemID != 0)
                items.add (juce::String (it.getItem().itemID) + (it.getItem().isEnabled ? "e" : "")
                           + (it.getItem().isTicked ? "t" : ""));
        return items.joinIntoString (" ");
    };
    EXPECT_EQ (itemsOf (ko::myListBucket, comp), "1t 2e 3e 5e");
    EXPECT_EQ (itemsOf (ko::catalogueBucket, gate), "1 2t 3 4e 5e 6e");
    // A row for a file and not for a catalogue plugin. Nothing is ticked, and 6 is absent, unlike
    // in the menu of the blacklisted plugin above.
    const auto fileRow = PluginManagerComponent::makeFileRow ("/opt/vst3/broken.vst3", "scan failed", true);
    EXPECT_EQ (itemsOf (ko::blacklistBucket, fileRow), "1e 2e 3 4e 5e");
}

TEST_F (PluginManagerListTest, BlacklistReasonIsEditedFromTheBlacklistRow)
{
    const auto gate = known ("ZamGate");
    manager->setUserBlacklisted (gate, true, "clicks");
    panel->refreshLists();
    ASSERT_EQ (rowsOf (ko::blacklistBucket).joinIntoString ("|"), "ZamGate");

    const juce::MouseEvent doubleClick (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f, 0.0f,
                                        0.0f, 0.0f, panel.get(), panel.get(), juce::Time(), {}, juce::Time(), 2, false);
    // Row 0 is the only row, as the assertion above makes sure, so it is ZamGate on each double
    // click.
    list (ko::blacklistBucket).listBoxItemDoubleClicked (0, doubleClick);
    auto* window = openDialog();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getTextEditorContents ("reason"), "clicks");
    answer (*window, "reason", " needs a licence ", 1);
    EXPECT_EQ (manager->getUserBlacklistReason (gate), " needs a licence "); // kept as typed
    EXPECT_EQ (list (ko::blacklistBucket).detailText (gate).isEmpty(), false);

    list (ko::blacklistBucket).listBoxItemDoubleClicked (0, doubleClick);
    // Result 0 cancels, so the typed text is dropped and the old reason stays.
    answer (*openDialog(), "reason", "ignored", 0);
    EXPECT_EQ (manager->getUserBlacklistReason (gate), " needs a licence ");

    list (ko::blacklistBucket).listBoxItemDoubleClicked (0, doubleClick);
    answer (*openDialog(), "reason", "", 1);
    // An empty reason is a valid one: clearing the text must not lift the blacklisting.
    EXPECT_TRUE (manager->isUserBlacklisted (gate));
    EXPECT_EQ (manager->getUserBlacklistReason (gate), "");

    // Not blacklisted: no dialog.
    panel->editBlacklistReason (known ("ZamComp"));
    ko::test::pumpMessagesFor (30);
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
}

// Failed and DAW-locked files are stored lower-cased; catalogue paths keep their case.
TEST_F (PluginManagerListTest, FileRowsOfTheBlacklistIgnoreLetterCase)
{
    const auto comp = known ("ZamComp");
    manager->setUserBlacklisted (comp, true, {});
    {
        // Both sets are filled behind the panel's back, so they are changed under listMutex and
        // the panel is refreshed after the lock is released.
        const std::lock_guard<std::mutex> lock (manager->listMutex);
        manager->scanFailedFiles.insert (
            comp.fileOrIdentifier.toLowerCase().toStdString()); // shown once, as the plugin
        manager->scanFailedFiles.insert ("/opt/vst3/foo.vst3");
        // The row name is the part after the last slash. It contains a colon of its own, so
        // cutting at the last colon would give "long delay" instead of "vornwick: long delay".
        manager->scanFailedFiles.insert ("audiounit:aufx/vorn/ldly/vornwick: long delay");
        manager->dawLockedFiles.insert ("/opt/vst3/foo.vst3"); // in both sets: one "scan failed" row
        manager->dawLockedFiles.insert ("/opt/daw/own.vst3");
    }
    panel->refreshLists();

    std::map<juce::String, juce::PluginDescription> rows;
    // Rows with equal names would collapse in this map. The title check below counts the rows
    // themselves and would then show more than 4.
    for (const auto& d : list (ko::blacklistBucket).getItems())
        rows[d.name] = d;
    ASSERT_EQ (rows.size(), 4u) << rowsOf (ko::blacklistBucket).joinIntoString ("|");
    EXPECT_EQ (panel->blacklistTitle.getText(), "Blacklist (4)");

    // The name is the file name without its extension, and the maker field carries why the file is
    // listed.
    EXPECT_EQ (rows["foo"].pluginFormatName, "VST3");
    EXPECT_EQ (rows["foo"].manufacturerName, "scan failed");
    EXPECT_EQ (list (ko::blacklistBucket).detailText (rows["foo"]), "scan failed");
    EXPECT_EQ (rows["own"].manufacturerName, "DAW-locked");
    EXPECT_EQ (rows["vornwick: long delay"].pluginFormatName, "AudioUnit");
    EXPECT_TRUE (rows.count ("ZamComp"));

    // A file row put into My list is accepted and its failed-scan record cleared; its DAW-locked
    // record stays, so it shows as that now.
    panel->moveToState ({ rows["foo"] }, PluginManagerComponent::toMyList);
    EXPECT_EQ (panel->getStatusText(), "Manager");
    EXPECT_TRUE (manager->isInMyList (rows["foo"]));
    // The row is looked up again because the move refreshed the list; the copy in rows still says
    // "scan failed".
    bool dawLocked = false;
    for (const auto& d : list (ko::blacklistBucket).getItems())
        if (d.name == "foo")
            dawLocked = d.manufacturerName == "DAW-locked";
    EXPECT_TRUE (dawLocked);
}

TEST_F (PluginManagerListTest, SearchAndSortControlsRefreshTheLists)
{
    // Every plugin gets 50 samples, then one gets 480 and one gets 0. That makes both ends of the
    // sorted list unique, so checking rows 0 and 9 does not depend on how ties are ordered.
    for (const auto& d : manager->knownList.getTypes())
        manager->setReportedLatencySamples (d, 50, 48000);
    manager->setReportedLatencySamples (known ("ZaMaximX2"), 480, 48000);
    manager->setReportedLatencySamples (known ("ZamComp"), 0, 48000);

    panel->orderByBox.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (panel->sortField, ko::sortByLatency);
    EXPECT_EQ (rowsOf (ko::catalogueBucket)[0], "ZamComp");
    EXPECT_EQ (rowsOf (ko::catalogueBucket)[9], "ZaMaximX2");
    panel->directionButton.onClick();
    EXPECT_EQ (panel->directionButton.getButtonText(), "Desc");
    EXPECT_EQ (rowsOf (ko::catalogueBucket)[0], "ZaMaximX2");
    panel->directionButton.onClick();
    EXPECT_EQ (panel->directionButton.getButtonText(), "Asc");
    // Id 0 means that nothing is selected in the box; the panel then falls back to ordering by
    // name.
    panel->orderByBox.setSelectedId (0, juce::sendNotificationSync);
    EXPECT_EQ (panel->sortField, ko::sortByName);

    panel->searchBox.setText ("compx", true); // the editor reports the change asynchronously
    // The clear button appears when the search has been applied, so waiting for it also waits for
    // the refreshed lists.
    EXPECT_TRUE (ko::test::pumpUntil ([this] { return panel->clearSearchButton.isVisible(); }, 2000));
    EXPECT_EQ (rowsOf (ko::catalogueBucket).joinIntoString ("|"), "ZamCompX2");
    // The title counts the rows that match the search, not the whole catalogue.
    EXPECT_EQ (panel->catalogueTitle.getText(), "All plugins (1)");
    panel->clearSearchButton.onClick();
    EXPECT_FALSE (panel->clearSearchButton.isVisible());
    EXPECT_EQ (panel->catalogueTitle.getText(), "All plugins (10)");

    // The row shows the latency at the configured rate, and the lookahead note.
    panel->measureConfigProvider = [] { return PluginManagerComponent::MeasureConfig { 96000.0, 128 }; };
    EXPECT_TRUE (list (ko::catalogueBucket).detailText (known ("ZaMaximX2")).contains ("  -  5.0 ms"));
    panel->measureConfigProvider = [] { return PluginManagerComponent::MeasureConfig { 96000.0, 0 }; };
    EXPECT_TRUE (list (ko::catalogueBucket).detailText (known ("ZaMaximX2")).contains ("  -  10.0 ms"));
}

// Scans and loads store latencies from other threads while the lists are sorted by latency.
TEST_F (PluginManagerListTest, SortingByLatencyWhileAnotherThreadChangesThem)
{
    juce::Array<juce::PluginDescription> rows;
    for (int i = 0; i < 400; ++i)
        rows.add (makePlugin ("Plug " + juce::String (i), "/opt/vst3/P" + juce::String (i) + ".vst3", i + 100));

    std::atomic<bool> stop { false };
    // The thread captures rows, stop and the fixture by reference, so it has to be joined before
    // any of them goes away.
    std::thread writer (
        [&]
        {
            juce::Random random (3);
            // The flag is read once per pass over all 400 rows, so the thread finishes its current
            // pass before it ends.
            while (! stop.load())
                for (const auto& d : rows)
                    manager->setReportedLatencySamples (d, random.nextInt (4000) - 2, 48000);
        });

    for (int round = 0; round < 40; ++round)
    {
        // Rounds alternate between ascending and descending, so both comparisons run against
        // changing values.
        const auto ordered = ko::filterAndOrder (rows, {}, ko::sortByLatency, (round % 2) == 0, *manager);
        ASSERT_EQ (ordered.size(), rows.size());
        const auto names = namesOf (ordered);
        // The order itself can't be checked, because the latencies have moved on by now. What must
        // hold is that each row comes out exactly once.
        ASSERT_EQ (std::set<juce::String> (names.begin(), names.end()).size(), (size_t) rows.size());
    }
    // Must be set before the join, which would otherwise wait for a loop that does not end.
    stop = true;
    writer.join();
}
} // namespace

namespace
{
// Looks for an exact colour match. Smoothed glyph edges blend with the background and don't count,
// so at least one fully covered pixel is needed. The right and bottom edges of the area are
// excluded.
bool hasPixel (const juce::Image& image, juce::Rectangle<int> area, juce::uint32 argb)
{
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt (x, y).getARGB() == argb)
                return true;
    return false;
}

TEST_F (PluginManagerListTest, RowsShowStateLatencyVerdictAndTimeBypass)
{
    struct Case
    {
        const char* maker;
        int latency;
        ko::PluginScanManager::PreflightVerdict verdict;
        const char* expected;
    };
    using V = ko::PluginScanManager::PreflightVerdict;
    // Parts are joined with "  -  ". 256 samples at 48000 Hz are 5.33 ms, shown as 5.3. An empty
    // maker puts no separator before a latency, but the one before a verdict stays. Both -1 and -2
    // leave the latency out.
    const Case cases[] = {
        { "", 256, V::None, "5.3 ms" },
        { "Acme", 256, V::Ok, "Acme  -  5.3 ms  -  validated" },
        { "", -1, V::Ok, "  -  validated" }, // the separator stays
        { "Acme", -2, V::Failed, "Acme  -  FAILED validation" },
        { "Acme", -1, V::Skipped, "Acme  -  validation n-a" },
    };
    int uid = 900;
    for (const auto& c : cases)
    {
        // The running uid gives each case its own name and identifier, so no latency or verdict
        // carries over from the case before.
        const auto d = makePlugin ("Row" + juce::String (uid), ko::test::zamPlugin ("ZamTube").getFullPathName(), uid,
                                   c.maker); // a pass counts only for a file that exists
        ++uid;
        // -1 is left unset, so these cases also cover a plugin whose latency was not stored at
        // all.
        if (c.latency != -1)
            manager->setReportedLatencySamples (d, c.latency, 48000);
        manager->setPreflightVerdict (d, c.verdict, {});
        if (c.verdict == V::Ok)
        {
            // An Ok verdict is paired with the fingerprint of the plugin file, stored under the
            // same identifier. This map has its own mutex, separate from listMutex.
            const std::lock_guard<std::mutex> lock (manager->preflightMutex);
            manager->preflightValidatedCache[idOf (d)] = ko::PluginScanManager::fingerprintOfFile (d.fileOrIdentifier);
        }
        EXPECT_EQ (list (ko::catalogueBucket).detailText (d), c.expected);
    }

    // A catalogue row of a plugin both in My list and blacklisted is painted as blacklisted; a
    // time bypass puts its tag at the right of the second line.
    const auto comp = known ("ZamComp");
    manager->setInMyList (comp, true);
    manager->setUserBlacklisted (comp, true, {});
    {
        const std::lock_guard<std::mutex> lock (manager->listMutex);
        manager->pluginTimeBypass[idOf (comp)] = 6.0;
    }
    juce::Image image (juce::Image::ARGB, 400, 38, true);
    {
        // The Graphics object is destroyed at the end of this block, so drawing is finished before
        // the pixels are read.
        juce::Graphics g (image);
        list (ko::catalogueBucket).paintListBoxItem (1, g, 400, 38, false); // odd row
    }
    EXPECT_EQ (image.getPixelAt (2, 2).getARGB(), 0xFF262633u);
    // getItems returns a const reference to the array the list paints from. Casting the const away
    // puts ZamComp into row 1 without depending on where the sort places it.
    auto& rows = const_cast<juce::Array<juce::PluginDescription>&> (list (ko::catalogueBucket).getItems());
    ASSERT_GT (rows.size(), 1);
    rows.set (1, comp); // paint this plugin in row 1
    juce::Image row (juce::Image::ARGB, 400, 38, true);
    {
        juce::Graphics g (row);
        list (ko::catalogueBucket).paintListBoxItem (1, g, 400, 38, false);
    }
    // The row is 38 high: the first line takes 21 and the second 17. Both tags end 8 pixels before
    // the right edge, as 346 + 46 and 320 + 72 are both 392 out of 400.
    EXPECT_TRUE (hasPixel (row, { 8, 0, 200, 21 }, 0xFFD9737D));   // name
    EXPECT_TRUE (hasPixel (row, { 346, 0, 46, 21 }, 0xFF7FB0E8));  // "VST3" tag
    EXPECT_TRUE (hasPixel (row, { 320, 21, 72, 17 }, 0xFFD9A441)); // "TB 6.0s"
    EXPECT_FALSE (hasPixel (row, { 8, 0, 200, 21 }, 0xFF8FD49B));  // never the My list green
}

TEST_F (PluginManagerListTest, HeaderLayoutAndSelectAll)
{
    auto& mine = list (ko::myListBucket);
    mine.setBounds (0, 0, 300, 200);
    // The header fills the width exactly: 207 for Select all, a gap of 4 and 89 for the reset
    // button make 300. It is 22 high with a gap of 3, so the list starts at 25 and keeps 200 - 25
    // = 175.
    EXPECT_EQ (mine.getSelectAllButton().getBounds(), juce::Rectangle<int> (0, 0, 207, 22));
    EXPECT_EQ (mine.getResetButton().getBounds(), juce::Rectangle<int> (211, 0, 89, 22));
    EXPECT_EQ (mine.getListBox().getBounds(), juce::Rectangle<int> (0, 25, 300, 175));
    auto& all = list (ko::catalogueBucket);
    all.setBounds (0, 0, 300, 200);
    // The catalogue hides its reset button, so Select all takes the whole width.
    EXPECT_EQ (all.getSelectAllButton().getBounds(), juce::Rectangle<int> (0, 0, 300, 22));
    EXPECT_FALSE (all.getResetButton().isVisible());

    EXPECT_EQ (mine.getSelectAllButton().getButtonText(), "Select all"); // empty list
    // With no rows there is nothing to select, so the button must not switch to "Deselect all".
    mine.getSelectAllButton().onClick();
    EXPECT_EQ (mine.getSelectAllButton().getButtonText(), "Select all");

    // The button is a toggle: its text follows whether the rows are selected, and a second click
    // clears what the first one selected.
    all.getSelectAllButton().onClick();
    EXPECT_EQ (all.getSelectedDescriptions().size(), 10);
    EXPECT_EQ (all.getSelectAllButton().getButtonText(), "Deselect all");
    all.getSelectAllButton().onClick();
    EXPECT_TRUE (all.getSelectedDescriptions().isEmpty());
    EXPECT_EQ (all.getSelectAllButton().getButtonText(), "Select all");
}
} // namespace
