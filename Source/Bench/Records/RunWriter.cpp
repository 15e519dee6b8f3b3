/*
 * Builds run ids and the complete text of a run file in memory; nothing here writes to disk.
 * makeRunId composes a time-stamped base and asks isTaken while it tries numbered variants. render
 * lays the text out from top to bottom and checks each histogram before adding it. A failed check
 * abandons the whole text and reports through error, so the caller has to look at error before
 * using the result.
 */
#include "Bench/Records/RunWriter.h"

#include "Bench/BenchText.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace ko
{
namespace
{
juce::String pad (int value, int width)
{
    return juce::String (value).paddedLeft ('0', width);
}

std::string utf8 (const juce::String& s)
{
    return s.toStdString();
}

// Tabs and line breaks become blanks because a tab separates key from value and a newline ends the
// line; a raw one inside a value would split it.
std::string cleanValue (const juce::String& value)
{
    auto text = utf8 (value);
    std::replace_if (text.begin(), text.end(), [] (char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
    return text;
}

struct Block
{
    const char* name;
    int series;
    FixedHistogram::Ladder ladder;
};

// The order here is the order of the blocks in the file. Names and ladders match the histogram
// rows of the published metric table, so a change to one has to be made in both.
constexpr Block blocks[] = {
    { "wall_us", ProbeAggregator::wallUs, FixedHistogram::Ladder::dur_us_v1 },
    { "own_us", ProbeAggregator::ownUs, FixedHistogram::Ladder::dur_us_v1 },
    { "join_us", ProbeAggregator::joinUs, FixedHistogram::Ladder::dur_us_v1 },
    { "stall_us", ProbeAggregator::stallUs, FixedHistogram::Ladder::stall_us_v1 },
    { "wake_us", ProbeAggregator::wakeUs, FixedHistogram::Ladder::wake_us_v1 },
};
} // namespace

bool RunWriter::isTaken (const juce::File& directory, const juce::String& id)
{
    return directory.getChildFile (id + ".run.txt").exists() || directory.getChildFile (id + ".run.tmp").exists();
}

juce::String RunWriter::makeRunId (juce::Time t, const juce::String& label, const juce::String& phaseId,
                                   const juce::File& directory)
{
    const auto ms = t.toMilliseconds();
    // The + 60 and the second modulo keep the result in 0-59 for times before 1970: -1000 ms gives
    // -1, then 59.
    const auto seconds = static_cast<int> (((ms / 1000) % 60 + 60) % 60);

    // JUCE counts months from 0, hence the + 1.
    auto base = pad (t.getYear(), 4) + pad (t.getMonth() + 1, 2) + pad (t.getDayOfMonth(), 2) + "-"
                + pad (t.getHours(), 2) + pad (t.getMinutes(), 2) + pad (seconds, 2);

    // A part that sanitises to nothing adds no underscore either.
    for (const auto* part : { &label, &phaseId })
        if (const auto clean = bench::sanitizeLabel (*part); clean.isNotEmpty())
            base << "_" << clean;

    if (! isTaken (directory, base))
        return base;

    for (int n = 2; n <= 99; ++n)
        if (const auto id = base + "-" + pad (n, 2); ! isTaken (directory, id))
            return id;

    // Keeps the low 24 bits, so the suffix has at most six hex digits.
    return base + "-" + juce::String::toHexString (static_cast<juce::int64> (ms & 0xFFFFFF));
}

std::string RunWriter::render (const RunRecord::KeyValues& header, const ProbeAggregator::Result& probe,
                               juce::String& error)
{
    error.clear();

    std::string out;
    out.reserve (reserveBytes);
    out += "!kostagebay-bench-run\t1\n"
           "\n"
           "# KO Stagebay developer bench run. Generated - do not hand-edit.\n"
           "# Format spec, key dictionary and histogram ladders: Bench/README.md\n"
           "# Values are TAB-separated. Header keys are sorted byte-wise ASCII.\n"
           "# Missing values are the empty string after the TAB - never \"-\", never omitted.\n"
           "\n";

    // The map's own order is juce::String's; the file wants plain unsigned byte order.
    std::vector<std::pair<std::string, std::string>> lines;
    lines.reserve (header.size());
    for (const auto& [key, value] : header)
        lines.emplace_back (utf8 (key), cleanValue (value));

    // strcmp compares bytes as unsigned char, so non-ASCII UTF-8 sorts after ASCII whatever the
    // signedness of char.
    std::sort (lines.begin(), lines.end(),
               [] (const auto& a, const auto& b) { return std::strcmp (a.first.c_str(), b.first.c_str()) < 0; });

    for (const auto& [key, value] : lines)
        out.append (key).append ("\t").append (value).append ("\n");

    out += "\n";

    for (const auto& block : blocks)
    {
        const auto& series = probe.series[static_cast<std::size_t> (block.series)];
        // A copy, because probe is const and the reset below replaces the counts.
        FixedHistogram hist = series.hist;

        // A series never given its ladder (or never reset) is written as zeros.
        if (hist.ladder != block.ladder || hist.counts.empty())
            hist.reset (block.ladder);

        const auto rows = utf8 (hist.renderRows());
        const auto rowCount = std::count (rows.begin(), rows.end(), '\n');

        // Runs before anything of this block is appended: each bin must have produced exactly one
        // newline-terminated row, so a reader can rely on the declared bin count.
        if (static_cast<std::size_t> (rowCount) != hist.counts.size())
        {
            error = "histogram " + juce::String (block.name) + " emitted " + juce::String (static_cast<juce::int64> (rowCount))
                    + " rows but declares " + juce::String (static_cast<juce::int64> (hist.counts.size())) + " bins";
            return {};
        }

        out.append ("[hist ").append (block.name).append ("]\n");
        out.append ("edges_id\t").append (utf8 (FixedHistogram::ladderId (hist.ladder))).append ("\n");
        out += "lo_us\thi_us\tcount\n";
        out += rows;
        out += "\n";
    }

    out += "!eof\n";
    return out;
}

} // namespace ko
