/*
 * Builds three fixed ladders of bin edges, counts values into them and renders them as text. The
 * edges are generated once, on first use, into a shared constant table, and counting, sizing and
 * rendering read them through edgesFor(). The text of renderEdges() is also what edgesHashFor()
 * hashes and what writeSchemaFile() puts below its header, so changing an edge or the number
 * format changes the hash. A histogram needs reset() before add() counts anything. selfTest()
 * compares the generated ladders with bin counts written down separately.
 */
#include "FixedHistogram.h"

#include "Crc32.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace ko
{

namespace
{
using Ladder = FixedHistogram::Ladder;

constexpr double infinity = std::numeric_limits<double>::infinity();

// The walk order of the self test and the order in which the ladders are built.
constexpr std::array<Ladder, FixedHistogram::numLadders> allLadders { Ladder::dur_us_v1, Ladder::stall_us_v1,
                                                                      Ladder::wake_us_v1 };
// Written out in the order of allLadders and not derived from the builders, so selfTest() notices
// when a run gains or loses an edge. For dur_us_v1 the runs give 1 + 64 + 96 + 96 + 96 + 48 edges
// plus infinity: 402 edges, so 401 bins.
constexpr std::array<int, FixedHistogram::numLadders> declaredBins { 401, 426, 706 };

// Fixed point with three decimals and "." whatever the locale; inf, -inf and nan by name.
juce::String fmt3 (double value)
{
    if (std::isnan (value))
        return "nan";
    if (std::isinf (value))
        return value > 0 ? "inf" : "-inf";

    // A quarter microsecond needs two decimals, so three lose nothing: 8.5 becomes "8.500". A
    // number too long for the buffer comes back as "nan"; finite ladder edges stay within 16384 in
    // size and fit easily.
    char text[64];
    const auto r = std::to_chars (text, text + sizeof (text), value, std::chars_format::fixed, 3);
    return r.ec == std::errc() ? juce::String (text, static_cast<size_t> (r.ptr - text)) : juce::String ("nan");
}

// Appends the run from, from + step, ..., to (all in quarter microseconds). Integers
// times 0.25 keep every edge exact.
void addRun (std::vector<double>& edges, std::int64_t fromQ, std::int64_t toQ, std::int64_t stepQ)
{
    // Both ends are included, so the next run has to begin one step further on: after 64 comes 66,
    // since a second 64 would break the strictly increasing order.
    for (auto q = fromQ; q <= toQ; q += stepQ)
        edges.push_back (static_cast<double> (q) * 0.25);
}

constexpr std::int64_t us (std::int64_t microseconds)
{
    return microseconds * 4;
}

// The step widens with the value, from 1 us up to 64 to 256 us beyond 4096. The ladder starts at 0
// and has no bin for negative values; add() counts those in the first one.
std::vector<double> buildDurUsV1()
{
    std::vector<double> e;
    e.reserve (402);
    addRun (e, 0, 0, 1);
    addRun (e, us (1), us (64), us (1));
    addRun (e, us (66), us (256), us (2));
    addRun (e, us (264), us (1024), us (8));
    addRun (e, us (1056), us (4096), us (32));
    addRun (e, us (4352), us (16384), us (256));
    e.push_back (infinity);
    return e;
}

// Signed values, so both outer bins are open. The step is finest around zero, 0.25 us between -8
// and 8. Plain numbers are already quarters, because us() takes whole microseconds only.
std::vector<double> buildStallUsV1()
{
    std::vector<double> e;
    e.reserve (427);
    e.push_back (-infinity);
    addRun (e, us (-64), us (-8), us (1));
    addRun (e, -31, us (8), 1); // -7.75 to 8 in quarters
    addRun (e, 34, us (32), 2); // 8.5 to 32 in halves
    addRun (e, us (34), us (128), us (2));
    addRun (e, us (136), us (512), us (8));
    addRun (e, us (544), us (4096), us (32));
    addRun (e, us (4352), us (16384), us (256));
    e.push_back (infinity);
    return e;
}

// Symmetric around zero: 0.5 us steps out to 64, 4 us out to 512 and 32 us out to 4096, on either
// side. Values of 4096 and above share the last bin.
std::vector<double> buildWakeUsV1()
{
    std::vector<double> e;
    e.reserve (707);
    e.push_back (-infinity);
    addRun (e, us (-4096), us (-512), us (32));
    addRun (e, us (-508), us (-64), us (4));
    addRun (e, -254, us (64), 2); // -63.5 to 64 in halves
    addRun (e, us (68), us (512), us (4));
    addRun (e, us (544), us (4096), us (32));
    e.push_back (infinity);
    return e;
}

struct Ladders
{
    // The order has to follow the enumeration's values, because indexOf() turns a Ladder straight
    // into a position in this array.
    std::array<std::vector<double>, FixedHistogram::numLadders> edges { buildDurUsV1(), buildStallUsV1(),
                                                                        buildWakeUsV1() };
};

const Ladders& ladders()
{
    static const Ladders instance; // thread-safe one-time construction
    return instance;
}

std::size_t indexOf (Ladder ladder) noexcept
{
    const auto i = static_cast<int> (ladder);
    // Anything other than 1 or 2 becomes 0, so a Ladder cast from a stray integer still gives a
    // valid index.
    return i == 1 || i == 2 ? static_cast<std::size_t> (i) : 0u;
}

int countLineFeeds (const juce::String& text)
{
    int lines = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p == '\n')
            ++lines;
    return lines;
}
} // namespace

//==============================================================================
const std::vector<double>& FixedHistogram::edgesFor (Ladder ladder)
{
    return ladders().edges[indexOf (ladder)];
}

juce::String FixedHistogram::ladderId (Ladder ladder)
{
    switch (indexOf (ladder))
    {
        case 1:
            return "stall_us_v1";
        case 2:
            return "wake_us_v1";
        default:
            return "dur_us_v1";
    }
}

int FixedHistogram::binCount (Ladder ladder)
{
    return static_cast<int> (edgesFor (ladder).size()) - 1;
}

void FixedHistogram::reset (Ladder newLadder)
{
    ladder = newLadder;
    // Earlier counts are discarded, also when the ladder stays the same.
    counts.assign (static_cast<std::size_t> (binCount (newLadder)), 0);
}

void FixedHistogram::add (double value) noexcept
{
    if (std::isnan (value) || counts.empty())
        return;

    const auto& edges = edgesFor (ladder);
    // Finds the first edge above the value; the bin is the one before it. On dur_us_v1 the value
    // 1.0 finds edge 2 (2.0) and lands in bin 1, which covers 1 to 2.
    const auto k = static_cast<std::size_t> (std::upper_bound (edges.begin(), edges.end(), value) - edges.begin());
    // Below the first edge k is 0 and is raised to 1, giving bin 0. For +inf no edge is greater,
    // so k is 402 on dur_us_v1 and is lowered to 401, giving bin 400. The limit is counts.size(),
    // so the index stays inside counts even if ladder was changed without reset().
    const auto bin = std::clamp<std::size_t> (k, 1, counts.size()) - 1;
    ++counts[bin];
}

juce::String FixedHistogram::renderEdges (Ladder ladder)
{
    const auto& edges = edgesFor (ladder);
    juce::String text;
    text.preallocateBytes (edges.size() * 24);

    for (std::size_t i = 0; i + 1 < edges.size(); ++i)
        text << fmt3 (edges[i]) << "\t" << fmt3 (edges[i + 1]) << "\n";

    return text;
}

juce::String FixedHistogram::renderRows() const
{
    const auto& edges = edgesFor (ladder);
    // Both counts and ladder are public and can disagree in size; the smaller one bounds the loop.
    const auto rows = std::min (counts.size(), edges.size() - 1);
    juce::String text;
    text.preallocateBytes (rows * 32);

    for (std::size_t i = 0; i < rows; ++i)
        text << fmt3 (edges[i]) << "\t" << fmt3 (edges[i + 1]) << "\t" << juce::String (counts[i]) << "\n";

    return text;
}

std::uint32_t FixedHistogram::edgesHashFor (Ladder ladder)
{
    // The first call hashes all three ladders, in the enumeration's order; later calls only look
    // the value up.
    static const std::array<std::uint32_t, numLadders> hashes {
        bench::crc32 (renderEdges (Ladder::dur_us_v1)),
        bench::crc32 (renderEdges (Ladder::stall_us_v1)),
        bench::crc32 (renderEdges (Ladder::wake_us_v1)),
    };
    return hashes[indexOf (ladder)];
}

bool FixedHistogram::writeSchemaFile (Ladder ladder, const juce::File& folder)
{
    if (! folder.createDirectory())
        return false;

    const auto id = ladderId (ladder);
    const auto target = folder.getChildFile (id + ".tsv");
    const auto temporary = folder.getChildFile (id + ".tsv.tmp");

    juce::String text;
    text << "# kostagebay-bench-histogram-schema\t1\n"
         << "# Generated by FixedHistogram::writeSchemaFile - do not hand-edit.\n"
         << "# edges_id\t" << id << "\n"
         << "# bins\t" << binCount (ladder) << "\n"
         << "# edges_hash\t" << bench::hex8 (edgesHashFor (ladder)) << "\n"
         << "# The rows below are exactly the text edges_hash is a CRC32 of.\n"
         << "lo_us\thi_us\n"
         << renderEdges (ladder);

    // FileOutputStream appends to an existing file, so a leftover from an interrupted write would
    // end up in front of the new text.
    temporary.deleteFile();

    {
        juce::FileOutputStream out (temporary, 16384);
        if (! out.openedOk())
            return false;

        // sizeInBytes() includes the terminating zero, which does not belong in the file.
        const auto utf8 = text.toUTF8();
        if (! out.write (utf8.getAddress(), utf8.sizeInBytes() - 1))
            return false;

        // The stream buffers, so a full disk may show up only here. The enclosing block then
        // closes the file before it is renamed.
        out.flush();
        if (out.getStatus().failed())
            return false;
    }

    // rename() replaces the target in one step; deleting it first would leave a moment
    // (or, when the rename then fails, a lasting state) with no schema file at all.
    return std::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0;
}

bool FixedHistogram::selfTest (juce::String& why)
{
    why = {};

    for (std::size_t l = 0; l < allLadders.size(); ++l)
    {
        const auto ladder = allLadders[l];
        const auto id = ladderId (ladder);
        const auto declared = declaredBins[l];
        const auto& edges = edgesFor (ladder);
        const auto bins = static_cast<int> (edges.size()) - 1;

        if (bins != declared)
        {
            why = id + ": generated " + juce::String (bins) + " bins, contract declares " + juce::String (declared);
            return false;
        }

        for (std::size_t i = 0; i + 1 < edges.size(); ++i)
        {
            // Written as a negated "less than" so that a NaN edge fails too, as do equal
            // neighbours.
            if (! (edges[i] < edges[i + 1]))
            {
                why = id + ": edges not strictly increasing at index " + juce::String (static_cast<int> (i)) + " ("
                    + fmt3 (edges[i]) + " -> " + fmt3 (edges[i + 1]) + ")";
                return false;
            }
        }

        // Only the duration ladder is closed at the bottom; the two signed ones must start at
        // -inf.
        const auto expectedFirst = ladder == Ladder::dur_us_v1 ? 0.0 : -infinity;
        if (edges.front() != expectedFirst)
        {
            why = id + ": first edge is " + fmt3 (edges.front()) + ", expected " + fmt3 (expectedFirst);
            return false;
        }

        if (edges.back() != infinity)
        {
            why = id + ": last edge is " + fmt3 (edges.back()) + ", expected inf";
            return false;
        }

        // Counts lines in the rendered text, which catches a renderer that drops or splits a row
        // although the edges themselves are right.
        const auto edgeLines = countLineFeeds (renderEdges (ladder));
        if (edgeLines != declared)
        {
            why = id + ": renderEdges() emitted " + juce::String (edgeLines) + " lines, expected "
                + juce::String (declared);
            return false;
        }

        FixedHistogram h;
        h.reset (ladder);
        const auto rowLines = countLineFeeds (h.renderRows());
        if (rowLines != declared)
        {
            why = id + ": renderRows() emitted " + juce::String (rowLines) + " lines, expected "
                + juce::String (declared);
            return false;
        }

        if (static_cast<int> (h.counts.size()) != declared)
        {
            why = id + ": reset() sized " + juce::String (static_cast<int> (h.counts.size())) + " bins, expected "
                + juce::String (declared);
            return false;
        }
    }

    return true;
}

} // namespace ko
