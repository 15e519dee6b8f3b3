#include "Bench/RunsCsv.h"

#include "Bench/BenchSpec.h"

#include <cmath>

namespace ko
{
juce::String RunsCsv::fmt2 (double value)
{
    if (std::isnan (value))
        return "nan";
    if (std::isinf (value))
        return value > 0 ? "inf" : "-inf";

    const auto hundredths = (juce::int64) std::floor (std::abs (value) * 100.0 + 0.5);
    const auto text = juce::String (hundredths / 100) + "." + juce::String (hundredths % 100).paddedLeft ('0', 2);
    return value < 0 && hundredths > 0 ? "-" + text : text;
}

juce::String RunsCsv::formatRow (const Pass& p, const Context& c, juce::Time now)
{
    juce::StringArray f;
    f.add (now.toISO8601 (false));
    f.add (c.version);
    f.add (c.label.replaceCharacter (',', ';'));
    f.add (c.session.replaceCharacter (',', ';'));
    f.add (BenchSpec::signalName (c.signal));
    f.add (juce::String (p.pass));
    f.add (juce::String (c.secs));
    f.add (juce::String (p.blocks));
    for (const auto v : { p.meanPct, p.p50Pct, p.p95Pct, p.p99Pct, p.maxPct, p.jitterPct })
        f.add (fmt2 (v));
    f.add (juce::String (p.overDeadline));
    f.add (juce::String (p.xruns));
    f.add (juce::String (p.clicks));
    f.add (juce::String (p.lateArrivals));
    f.add (fmt2 (p.worstLateMs));

    if (p.cpu.valid)
    {
        f.add (fmt2 (p.cpu.hostCpuPct));
        f.add (fmt2 (p.cpu.coresAvgBusyPct));
        f.add (fmt2 (p.cpu.coreMaxBusyPct));
        f.add (juce::String (p.cpu.coreMaxIndex));
        f.add (fmt2 (p.cpu.dpcMaxPct));
    }
    else
    {
        for (int i = 0; i < 5; ++i)
            f.add ({});
    }

    f.add (juce::String (c.channels));
    f.add (juce::String (c.spin));
    f.add (juce::String (c.cap));
    f.add (c.lpt ? "1" : "0");
    return f.joinIntoString (",");
}

juce::String RunsCsv::rotateOldFile (const juce::File& folder)
{
    const auto file = folder.getChildFile (fileName);
    if (! file.existsAsFile())
        return {};

    juce::FileInputStream in (file);
    if (! in.openedOk())
        return {};
    if (in.readNextLine().contains ("lateArr"))
        return {};

    // Every earlier archive stays: the next free number takes this one.
    for (int n = 1; n < 10000; ++n)
    {
        const auto archive = folder.getChildFile ("bench_runs_v" + juce::String (n) + ".csv");
        if (archive.exists())
            continue;
        return file.moveFileTo (archive) ? juce::String() : "cannot rename it to " + archive.getFileName();
    }
    return "no free archive name";
}

juce::Result RunsCsv::appendRow (const juce::File& folder, const juce::String& row)
{
    const auto file = folder.getChildFile (fileName);
    if (const auto refused = rotateOldFile (folder); refused.isNotEmpty())
        juce::Logger::writeToLog ("[HeadlessBench] " + juce::String (fileName) + " of an older column set kept: "
                                  + refused);

    const auto text = (file.existsAsFile() ? juce::String() : juce::String (header) + "\r\n") + row + "\r\n";

    juce::FileOutputStream out (file, 16384);
    if (! out.openedOk())
        return juce::Result::fail (file.getFullPathName() + ": " + out.getStatus().getErrorMessage());
    if (! out.writeText (text, false, false, nullptr))
        return juce::Result::fail (file.getFullPathName() + ": write failed");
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
    for (size_t i = 0; i < coreAndWorker.size() && i < (size_t) maxListedChannels; ++i)
        line << " ch" << (int) i << "=" << coreAndWorker[i].first << "(w" << coreAndWorker[i].second << ")";
    return line;
}

juce::String RunsCsv::headroomLine (const std::vector<float>& lastProcessMs, double budgetMs)
{
    int worst = -1;
    long share = 0;

    if (budgetMs > 0.0)
    {
        for (size_t i = 0; i < lastProcessMs.size() && i < (size_t) maxListedChannels; ++i)
        {
            const auto s = std::lround ((double) lastProcessMs[i] * 100.0 / budgetMs);
            if (s > 0 && s > share)
            {
                share = s;
                worst = (int) i;
            }
        }
    }

    const auto* tag = share > 84 ? " [RED]" : share > 69 ? " [AMBER]" : " [OK]";
    return "[HeadlessBench] E3 headroom: worst ch" + juce::String (worst) + " = " + juce::String ((juce::int64) share)
           + "% of budget" + tag;
}
} // namespace ko
