/*
 * Checks the usage store's text format and its life cycle: reading, ranking, recording, removing
 * and saving. The store is one object for the whole process, so SetUp() loads an empty text to
 * clear what an earlier test left. loadText() changes the settings in memory and storedOnDisk()
 * reads the file separately, and the tests use that gap to tell calls that save from calls that do
 * not.
 */
#include <gtest/gtest.h>

#include "Foundation/SettingsOptions.h"

#include "Support/HomeTest.h"
#include "UI/Plugins/PluginUsageStats.h"

#include <vector>

namespace ko
{
namespace
{
const char* const usageKey = "pluginUsageCounts";

using Entry = PluginUsageStats::Entry;

// Entries as "count|identifier|name" texts: compared as a whole and readable
// when a comparison fails.
template <typename Entries> std::vector<std::string> texts (const Entries& entries)
{
    // Takes any iterable of entries, so the store's results and the expected lists pass through
    // the same formatting.
    std::vector<std::string> result;
    for (const auto& e : entries)
        result.push_back ((juce::String (e.count) + "|" + e.identifier + "|" + e.name).toStdString());
    return result;
}

// A braced list cannot be deduced for the template, so this overload accepts it. The explicit
// template argument makes the call go to the template and not back to this function.
std::vector<std::string> texts (std::initializer_list<Entry> entries)
{
    return texts<std::initializer_list<Entry>> (entries);
}


class PluginUsageStatsTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        properties.setStorageParameters (ko::settingsOptions());
        ASSERT_NE (properties.getUserSettings(), nullptr);
        loadText ({});
    }

    // What start-up does: the stored text is loaded into the process-wide store.
    void loadText (const juce::String& text)
    {
        properties.getUserSettings()->setValue (usageKey, text);
        stats().load (properties);
    }

    // The value as the settings file on disk holds it.
    juce::String storedOnDisk() const
    {
        // A fresh file object reads from disk, so values set but not yet saved do not show. The
        // marker keeps a missing key apart from a stored empty text.
        juce::PropertiesFile onDisk (home.settingsFile(), ko::settingsOptions());
        return onDisk.getValue (usageKey, "<absent>");
    }

    static PluginUsageStats& stats() { return PluginUsageStats::get(); }

    static juce::PluginDescription plugin (const juce::String& name, int uid)
    {
        juce::PluginDescription d;
        d.name = name;
        d.pluginFormatName = "VST3";
        d.fileOrIdentifier = "/usr/lib/vst3/" + name + ".vst3";
        d.uniqueId = uid;
        d.deprecatedUid = uid;
        return d;
    }

    juce::ApplicationProperties properties;
};

TEST_F (PluginUsageStatsTest, LoadingFollowsTheReadingRules)
{
    // Each line is count, identifier and name, split at tabs. "7x" reads as 7 and "many" as 0, and
    // counts below 1 drop the line. The identifier is trimmed but the name keeps its blanks. When
    // an identifier repeats, the later line replaces the earlier one: "2\tA" then "9\tA\tNew"
    // leaves 9, not 11.
    const struct
    {
        const char* what;
        juce::String text;
        std::vector<Entry> entries; // identifier order
    } cases[] = {
        { "two lines", "3\tA\tAlpha\n5\tB\tBeta\n", { { "A", "Alpha", 3 }, { "B", "Beta", 5 } } },
        { "no final line break", "3\tA\tAlpha", { { "A", "Alpha", 3 } } },
        { "CR LF", "3\tA\tAlpha\r\n5\tB\tBeta\r\n", { { "A", "Alpha", 3 }, { "B", "Beta", 5 } } },
        { "lone CR", "3\tA\tAlpha\r5\tB\tBeta\r", { { "A", "Alpha", 3 }, { "B", "Beta", 5 } } },
        { "zero and negative counts", "0\tA\tAlpha\n-4\tB\tBeta\n1\tC\tGamma\n", { { "C", "Gamma", 1 } } },
        { "no tab", "7 A Alpha\n2\tB\tBeta\n", { { "B", "Beta", 2 } } },
        { "blank identifier", "4\t   \tAlpha\n4\t\tBeta\n", {} },
        { "blanks around identifier and name", "2\t  A \t  Alpha \n", { { "A", "  Alpha ", 2 } } },
        { "no name field", "2\tA\n", { { "A", "", 2 } } },
        { "last line of an identifier wins", "2\tA\n9\tA\tNew\n", { { "A", "New", 9 } } },
        { "count with letters after it", "7x\tA\tAlpha\n", { { "A", "Alpha", 7 } } },
        { "count with leading blanks and sign", "  +6\tA\tAlpha\n", { { "A", "Alpha", 6 } } },
        { "count without digits", "many\tA\tAlpha\n", {} },
        { "fields after the third ignored", "3\tA\tAlpha\textra\tmore\n", { { "A", "Alpha", 3 } } },
        { "empty lines between", "\n\n3\tA\tAlpha\n\n", { { "A", "Alpha", 3 } } },
        { "code-point order", "1\tb\tx\n1\tB\ty\n1\ta\tz\n", { { "B", "y", 1 }, { "a", "z", 1 }, { "b", "x", 1 } } },
        { "empty text", "", {} },
    };

    for (const auto& c : cases)
    {
        loadText (c.text);
        EXPECT_EQ (texts (stats().allEntries()), texts (c.entries)) << c.what;
    }
}

TEST_F (PluginUsageStatsTest, LoadReplacesEverythingAndDoesNotSave)
{
    loadText ("3\tA\tAlpha\n");
    loadText ("5\tB\tBeta\n");

    EXPECT_EQ (texts (stats().allEntries()), texts ({ { "B", "Beta", 5 } }));
    // Loading twice has left the file without the key, so neither setting the value nor load()
    // writes to disk.
    EXPECT_EQ (storedOnDisk(), "<absent>");
}

TEST_F (PluginUsageStatsTest, TopEntriesAreTheMostLoadedFirstThenByIdentifier)
{
    loadText ("3\tA\tAlpha\n5\tB\tBeta\n");
    EXPECT_EQ (texts (stats().topEntries (5)), texts ({ { "B", "Beta", 5 }, { "A", "Alpha", 3 } }));

    loadText ("2\tB\tBeta\n2\tA\tAlpha\n");
    EXPECT_EQ (texts (stats().topEntries (5)), texts ({ { "A", "Alpha", 2 }, { "B", "Beta", 2 } }));

    // Six entries for five places: C with 9, A with 7, then D before E at 4 each by identifier,
    // then B with 2. F with 1 drops out.
    loadText ("1\tF\tf\n4\tE\te\n4\tD\td\n9\tC\tc\n2\tB\tb\n7\tA\ta\n");
    EXPECT_EQ (texts (stats().topEntries (5)),
               texts ({ { "C", "c", 9 }, { "A", "a", 7 }, { "D", "d", 4 }, { "E", "e", 4 }, { "B", "b", 2 } }));
    EXPECT_EQ (stats().topEntries (0).size(), 0);
}

TEST_F (PluginUsageStatsTest, SaveWritesLinesInIdentifierOrderAndReadsBackTheSame)
{
    // The lines go in with B first and come out sorted, while the blanks around the name survive
    // the round trip.
    loadText ("5\tB\tBeta\n3\tA\t Alpha one \n");
    stats().save();

    const juce::String expected = "3\tA\t Alpha one \n5\tB\tBeta\n";
    EXPECT_EQ (storedOnDisk(), expected);

    // The next start reads what this one wrote.
    juce::ApplicationProperties nextStart;
    // A second settings object on the same file stands for the next start, so the entries can only
    // come from what was saved.
    nextStart.setStorageParameters (ko::settingsOptions());
    stats().load (nextStart);
    EXPECT_EQ (texts (stats().allEntries()), texts ({ { "A", " Alpha one ", 3 }, { "B", "Beta", 5 } }));
    // Gives the process-wide store the fixture's settings again, because nextStart is a local that
    // ends with this test.
    stats().load (properties);
}

TEST_F (PluginUsageStatsTest, RecordingALoadCountsTakesTheCurrentNameAndSavesAtOnce)
{
    auto comp = plugin ("ZamComp", 11);
    const auto id = comp.createIdentifierString();

    stats().recordLoad (comp);
    EXPECT_EQ (texts (stats().allEntries()), texts ({ { id, "ZamComp", 1 } }));
    EXPECT_EQ (storedOnDisk(), "1\t" + id + "\tZamComp\n");

    stats().recordLoad (comp);
    stats().recordLoad (plugin ("ZamGate", 12));
    EXPECT_EQ (texts (stats().topEntries (5)),
               texts ({ { id, "ZamComp", 2 }, { plugin ("ZamGate", 12).createIdentifierString(), "ZamGate", 1 } }));
    // Parsing the file and formatting it again must give the same text, so what recordLoad()
    // writes is already in its final order and form.
    EXPECT_EQ (storedOnDisk(), PluginUsageStats::format (PluginUsageStats::parse (storedOnDisk())));
    EXPECT_TRUE (storedOnDisk().startsWith ("2\t" + id + "\tZamComp\n"));

    // A stored line without a name gets the plugin's name at its next load.
    loadText ("4\t" + id + "\n");
    // The identifier finds the stored count of 4, which goes up to 5 while the empty name is
    // filled in.
    stats().recordLoad (comp);
    EXPECT_EQ (storedOnDisk(), "5\t" + id + "\tZamComp\n");
}

TEST_F (PluginUsageStatsTest, RemovingChangesOnlyMemoryUntilSaved)
{
    loadText ("3\tA\tAlpha\n5\tB\tBeta\n");
    stats().save();

    // An unknown identifier is ignored, so the removal of A that follows is the one change to see.
    stats().remove ("unknown");
    stats().remove ("A");
    EXPECT_EQ (texts (stats().allEntries()), texts ({ { "B", "Beta", 5 } }));
    EXPECT_EQ (storedOnDisk(), "3\tA\tAlpha\n5\tB\tBeta\n");

    stats().removeAll();
    EXPECT_TRUE (stats().allEntries().empty());
    stats().save();

    // An empty store is written as the empty text, not left out.
    EXPECT_EQ (storedOnDisk(), "");
}
} // namespace
} // namespace ko
