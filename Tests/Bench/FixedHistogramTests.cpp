/*
 * Checks a histogram whose bins come from one of three fixed edge tables, called ladders. The
 * edges are rendered to text, and the CRC-32 of that text identifies the ladder, so edges, number
 * format and line ends are all pinned here. reset picks the ladder and sizes the counts, add puts
 * a value into its bin, and renderRows writes edges with counts. writeSchemaFile stores the
 * rendered edges under a header that carries their hash.
 */
#include "Bench/Crc32.h"
#include "Bench/FixedHistogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace ko
{
namespace
{
using Ladder = FixedHistogram::Ladder;
constexpr double inf = std::numeric_limits<double>::infinity();

// Splits at LF and drops the one empty token that a final LF leaves: "a\nb\n" gives "a" and "b".
// Other empty lines stay, so a stray blank line still shows up in the line counts. Empty text
// gives no lines.
juce::StringArray linesOf (const juce::String& text)
{
    auto lines = juce::StringArray::fromTokens (text, "\n", "");
    if (lines.size() > 0 && lines[lines.size() - 1].isEmpty())
        lines.remove (lines.size() - 1); // the text ends with LF
    return lines;
}

//==============================================================================
struct LadderCase
{
    Ladder ladder;
    const char* id;
    int bins;
    // The CRC-32 of the whole rendered text, final LF included, as eight hex digits.
    const char* hash;
    int textBytes;
    const char* firstLine;
    const char* lastLine;
};

TEST (FixedHistogram, LaddersRenderAndHashToTheirPublishedIdentity)
{
    // These are fixed expectations: moving one edge or changing the number format alters the hash.
    // The duration ladder starts at 0, while the other two open with a bin from -inf; all three
    // end with a bin up to inf.
    const LadderCase cases[] = {
        { Ladder::dur_us_v1, "dur_us_v1", 401, "20bf073e", 6576, "0.000\t1.000", "16384.000\tinf" },
        { Ladder::stall_us_v1, "stall_us_v1", 426, "a0e9fa06", 6783, "-inf\t-64.000", "16384.000\tinf" },
        { Ladder::wake_us_v1, "wake_us_v1", 706, "4c97968d", 11757, "-inf\t-4096.000", "4096.000\tinf" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        const auto text = FixedHistogram::renderEdges (c.ladder);
        const auto lines = linesOf (text);

        EXPECT_EQ (FixedHistogram::ladderId (c.ladder), c.id);
        EXPECT_EQ (FixedHistogram::binCount (c.ladder), c.bins);
        EXPECT_EQ (static_cast<int> (text.getNumBytesAsUTF8()), c.textBytes);
        EXPECT_TRUE (text.endsWithChar ('\n'));
        // Has to hold before the first and last lines are looked up by index.
        ASSERT_EQ (lines.size(), c.bins);
        EXPECT_EQ (lines[0], c.firstLine);
        EXPECT_EQ (lines[c.bins - 1], c.lastLine);
        EXPECT_EQ (bench::hex8 (FixedHistogram::edgesHashFor (c.ladder)), c.hash);
        EXPECT_EQ (FixedHistogram::edgesHashFor (c.ladder), bench::crc32 (text));
    }

    // Every finite edge is a whole number of quarter microseconds: exact in a double.
    for (const auto ladder : { Ladder::dur_us_v1, Ladder::stall_us_v1, Ladder::wake_us_v1 })
        for (const auto e : FixedHistogram::edgesFor (ladder))
        {
            // Quarters also print exactly with three decimals (.250, .500, .750), so the hashed
            // text loses nothing of the finite edges.
            if (std::isfinite (e))
            {
                EXPECT_EQ (e * 4.0, std::round (e * 4.0)) << e;
            }
        }

    // A value outside the enumeration falls back to the duration ladder.
    EXPECT_EQ (&FixedHistogram::edgesFor (static_cast<Ladder> (7)), &FixedHistogram::edgesFor (Ladder::dur_us_v1));
    EXPECT_EQ (FixedHistogram::ladderId (static_cast<Ladder> (7)), "dur_us_v1");
}

TEST (FixedHistogram, SelfTestPassesAndClearsAnEarlierReason)
{
    // Starts with text in it, so the test shows that a passing run clears the reason and does not
    // merely leave it alone.
    juce::String why = "left over";
    EXPECT_TRUE (FixedHistogram::selfTest (why));
    EXPECT_TRUE (why.isEmpty()) << why;
}

//==============================================================================
TEST (FixedHistogram, ValuesLandInTheBinThatStartsAtOrBelowThem)
{
    struct Case
    {
        Ladder ladder;
        double value;
        const char* binStart; // the bin's lower edge as rendered
        int bin;              // -1: check only the edge
    };

    // A bin includes its lower edge and excludes its upper one: 0.999 stays in bin 0 and 1.0 opens
    // bin 1. Negative values also go to the edge below them, so -7.8 lands at -8 and not nearer to
    // zero. Values outside the ladder are not lost: -3.0 counts in the first duration bin and
    // infinity in the last.
    const Case cases[] = {
        { Ladder::dur_us_v1, -3.0, "0.000", 0 }, // below the first edge
        { Ladder::dur_us_v1, 0.999, "0.000", 0 },
        { Ladder::dur_us_v1, 1.0, "1.000", 1 }, // an edge starts its bin
        { Ladder::dur_us_v1, 16384.0, "16384.000", 400 },
        { Ladder::dur_us_v1, 100000.0, "16384.000", 400 },
        { Ladder::dur_us_v1, inf, "16384.000", 400 },
        { Ladder::stall_us_v1, -inf, "-inf", 0 },
        { Ladder::stall_us_v1, -64.0, "-64.000", 1 },
        { Ladder::stall_us_v1, 0.0, "0.000", -1 },
        { Ladder::stall_us_v1, -7.8, "-8.000", -1 },
        { Ladder::wake_us_v1, -63.6, "-64.000", -1 },
        { Ladder::wake_us_v1, 4095.99, "4064.000", -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.value) + " in " + FixedHistogram::ladderId (c.ladder));
        FixedHistogram h;
        h.reset (c.ladder);
        h.add (c.value);

        const auto& counts = h.counts;
        // A total of 1 means that exactly one bin holds a 1, so the search below is sure to find
        // it.
        ASSERT_EQ (std::accumulate (counts.begin(), counts.end(), std::uint64_t { 0 }), 1u);
        const auto bin = static_cast<int> (std::find (counts.begin(), counts.end(), 1u) - counts.begin());
        if (c.bin >= 0)
        {
            EXPECT_EQ (bin, c.bin);
        }
        EXPECT_TRUE (linesOf (h.renderRows())[bin].startsWith (juce::String (c.binStart) + "\t"));
    }
}

TEST (FixedHistogram, NanAndUnsizedHistogramsCountNothing)
{
    FixedHistogram unsized;
    // Without a reset there are no bins, so add has to ignore the value and not index into an
    // empty vector.
    unsized.add (5.0);
    EXPECT_TRUE (unsized.counts.empty());
    EXPECT_TRUE (unsized.renderRows().isEmpty());

    FixedHistogram h;
    h.reset (Ladder::stall_us_v1);
    // NaN compares false with every edge and so belongs to no bin; it must not end up in the first
    // or last one.
    h.add (std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ (std::accumulate (h.counts.begin(), h.counts.end(), std::uint64_t { 0 }), 0u);
}

TEST (FixedHistogram, RowsCarryEdgesAndCounts)
{
    FixedHistogram h;
    h.reset (Ladder::wake_us_v1);
    const auto empty = linesOf (h.renderRows());
    ASSERT_EQ (empty.size(), 706);
    // The tab is part of the check: it makes the whole count 0, where a bare "0" would also accept
    // 10.
    for (const auto& line : empty)
        ASSERT_TRUE (line.endsWith ("\t0")) << line;

    // 0.25 lies in the bin from 0 to 0.5, so three adds give that row a count of 3.
    for (int i = 0; i < 3; ++i)
        h.add (0.25);
    const auto rows = linesOf (h.renderRows());
    EXPECT_TRUE (rows.contains ("0.000\t0.500\t3"));

    // A ladder switch resizes the counts; surplus counts are never rendered past the
    // ladder's last bin.
    h.reset (Ladder::dur_us_v1);
    EXPECT_EQ (h.counts.size(), 401u);
    // Adds 99 counts of 1 beyond the 401 bins; they have no edges to be printed with.
    h.counts.resize (500, 1);
    EXPECT_EQ (linesOf (h.renderRows()).size(), 401);
}

//==============================================================================
struct SchemaFileTest : ::testing::Test
{
    juce::TemporaryFile temp;
    // Initialised from temp, so it must stay declared after it.
    juce::File folder = temp.getFile();

    void TearDown() override { folder.deleteRecursively(); }
};

TEST_F (SchemaFileTest, WritesTheHeaderAndTheHashedRowsAndReplacesAnOlderFile)
{
    const auto schemas = folder.getChildFile ("Bench/Schemas");
    const auto target = schemas.getChildFile ("stall_us_v1.tsv");
    ASSERT_TRUE (schemas.createDirectory());
    ASSERT_TRUE (target.replaceWithText ("old"));

    ASSERT_TRUE (FixedHistogram::writeSchemaFile (Ladder::stall_us_v1, schemas));

    const auto text = target.loadFileAsString();
    // The hash covers exact bytes, so a CR added at the line ends would make the rows disagree
    // with it.
    EXPECT_FALSE (text.containsChar ('\r'));
    const juce::String header = "# kostagebay-bench-histogram-schema\t1\n"
                                "# Generated by FixedHistogram::writeSchemaFile - do not hand-edit.\n"
                                "# edges_id\tstall_us_v1\n"
                                "# bins\t426\n"
                                "# edges_hash\ta0e9fa06\n"
                                "# The rows below are exactly the text edges_hash is a CRC32 of.\n"
                                "lo_us\thi_us\n";
    // Must pass first: the next check cuts the text at the header's length, and only then is the
    // rest exactly the hashed rows.
    ASSERT_TRUE (text.startsWith (header));
    EXPECT_EQ (bench::hex8 (bench::crc32 (text.substring (header.length()))), "a0e9fa06");
    EXPECT_FALSE (schemas.getChildFile ("stall_us_v1.tsv.tmp").exists());
    // A single entry shows that the old file was replaced and no temporary file was left beside
    // it.
    EXPECT_EQ (schemas.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

TEST_F (SchemaFileTest, RefusesWithoutLosingWhatIsThere)
{
    // A folder that cannot be created: its parent is a regular file.
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));
    EXPECT_FALSE (FixedHistogram::writeSchemaFile (Ladder::dur_us_v1, folder.getChildFile ("Schemas")));
    EXPECT_EQ (folder.loadFileAsString(), "not a folder");
    // Frees the path, which has to become a real folder in the next part.
    ASSERT_TRUE (folder.deleteFile());

    // A target a rename cannot replace (an empty folder of that name) is left in place:
    // the new file goes over the old one in a single step or not at all, never by
    // deleting the old one first.
    const auto blocker = folder.getChildFile ("wake_us_v1.tsv");
    ASSERT_TRUE (blocker.createDirectory());
    EXPECT_FALSE (FixedHistogram::writeSchemaFile (Ladder::wake_us_v1, folder));
    // An empty folder is a sharp probe here: a delete could remove it and let the write succeed,
    // whereas renaming a file onto it fails.
    EXPECT_TRUE (blocker.isDirectory());
}

} // namespace
} // namespace ko
