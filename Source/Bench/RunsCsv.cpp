/*
 * Formats the results of a bench pass as a CSV row, appends rows to a file in a given folder, and
 * words the bench's log lines. A row goes from formatRow to appendRow, which first lets
 * rotateOldFile deal with a file of an older column set and then writes the header if no file is
 * left. The three line builders only return text and touch no file.
 */
#include "Bench/RunsCsv.h"

#include "Bench/BenchSpec.h"
#include "Bench/BenchText.h"

#include <cmath>

namespace ko
{

juce::String RunsCsv::formatRow (const Pass& p, const Context& c, juce::Time now)
{
    // Fields are positional: their order here has to match the header that appendRow writes, so a
    // column has to be added or moved in both places.
    juce::StringArray f;
    f.add (now.toISO8601 (false));
    f.add (c.version);
    // The row is joined without quoting, so a comma inside free text would shift the later
    // columns; "a,b" is stored as "a;b".
    f.add (c.label.replaceCharacter (',', ';'));
    f.add (c.session.replaceCharacter (',', ';'));
    f.add (BenchSpec::signalName (c.signal));
    f.add (juce::String (p.pass));
    f.add (juce::String (c.secs));
    f.add (juce::String (p.blocks));
    for (const auto v : { p.meanPct, p.p50Pct, p.p95Pct, p.p99Pct, p.maxPct, p.jitterPct })
        f.add (bench::fmt2 (v));
    f.add (juce::String (p.overDeadline));
    f.add (juce::String (p.xruns));
    f.add (juce::String (p.clicks));
    f.add (juce::String (p.lateArrivals));
    f.add (bench::fmt2 (p.worstLateMs));

    bench::addSystemCpuColumns (f, p.cpu);

    f.add (juce::String (c.channels));
    f.add (juce::String (c.spin));
    f.add (juce::String (c.cap));
    f.add (c.lpt ? "1" : "0");
    return f.joinIntoString (",");
}

// Returns an empty string on success and the error message otherwise, which is why the caller
// tests for non-empty text.
juce::String RunsCsv::rotateOldFile (const juce::File& folder)
{
    const auto moved = bench::archiveOlderCsv (folder.getChildFile (fileName), "lateArr");
    return moved.wasOk() ? juce::String() : moved.getErrorMessage();
}

juce::Result RunsCsv::appendRow (const juce::File& folder, const juce::String& row)
{
    const auto file = folder.getChildFile (fileName);
    // A failed rotation is only logged. The row is still appended to the file in place, so the
    // measurement is not dropped.
    if (const auto refused = rotateOldFile (folder); refused.isNotEmpty())
        juce::Logger::writeToLog ("[HeadlessBench] " + juce::String (fileName) + " of an older column set kept: "
                                  + refused);

    // Checked after the rotation, so a file that was moved away gets a new header, and before the
    // stream is opened, because opening creates the file.
    const auto text = (file.existsAsFile() ? juce::String() : juce::String (header) + "\r\n") + row + "\r\n";

    // JUCE opens an existing file positioned at its end, so earlier rows stay.
    juce::FileOutputStream out (file, 16384);
    if (! out.openedOk())
        return juce::Result::fail (file.getFullPathName() + ": " + out.getStatus().getErrorMessage());
    if (! out.writeText (text, false, false, nullptr))
        return juce::Result::fail (file.getFullPathName() + ": write failed");
    // The text may still sit in the stream's buffer. Flushing before the status check lets a disk
    // error reach the caller instead of surfacing in the destructor after success was reported.
    out.flush();
    if (out.getStatus().failed())
        return juce::Result::fail (file.getFullPathName() + ": " + out.getStatus().getErrorMessage());
    return juce::Result::ok();
}

juce::String RunsCsv::passLine (const Pass& p, int passes)
{
    return "[HeadlessBench] pass " + juce::String (p.pass) + "/" + juce::String (passes) + "  p99="
           + juce::String (p.p99Pct, 1) + "%  max=" + juce::String (p.maxPct, 1) + "%  xruns=" + juce::String (p.xruns)
           + "  late=" + juce::String (p.lateArrivals) + "  blocks=" + juce::String (p.blocks);
}

juce::String RunsCsv::attributionLine (const std::vector<std::pair<int, int>>& coreAndWorker)
{
    juce::String line ("[HeadlessBench] C1 attribution ch->core(worker):");
    // A first pair of core 3 and worker 1 prints " ch0=3(w1)". Channels past maxListedChannels are
    // left out without a note.
    for (size_t i = 0; i < coreAndWorker.size() && i < (size_t) maxListedChannels; ++i)
        line << " ch" << (int) i << "=" << coreAndWorker[i].first << "(w" << coreAndWorker[i].second << ")";
    return line;
}

juce::String RunsCsv::headroomLine (const std::vector<float>& lastProcessMs, double budgetMs)
{
    // These values remain when the budget is not positive, the list is empty or each share rounds
    // to 0; the line then reads "worst ch-1 = 0% of budget [OK]".
    int worst = -1;
    long share = 0;

    if (budgetMs > 0.0)
    {
        for (size_t i = 0; i < lastProcessMs.size() && i < (size_t) maxListedChannels; ++i)
        {
            // Share of the budget in whole percent: 2.0 ms of a 2.5 ms budget gives 80.
            const auto s = std::lround ((double) lastProcessMs[i] * 100.0 / budgetMs);
            // The strict comparison keeps the lowest channel number when shares tie after
            // rounding.
            if (s > 0 && s > share)
            {
                share = s;
                worst = (int) i;
            }
        }
    }

    // The limits apply to the rounded share: 69 is OK, 70 to 84 AMBER and 85 RED, so 84.5% already
    // counts as RED.
    const auto* tag = share > 84 ? " [RED]" : share > 69 ? " [AMBER]" : " [OK]";
    return "[HeadlessBench] E3 headroom: worst ch" + juce::String (worst) + " = " + juce::String ((juce::int64) share)
           + "% of budget" + tag;
}
} // namespace ko
