/*
 * Turns the raw command line into a ProcessMode: substring tests set the flags, and the text after
 * a token supplies its path or pool id. Several flags can be set at once; startAction() then ranks
 * the modes. A malformed pool id is kept and only flagged, so the caller has to check
 * measureChildPoolIdValid.
 */
#include "Foundation/ProcessMode.h"

namespace ko
{
std::atomic<bool> gSettingsWritesSuppressed { false };
juce::String gDeadmanSuffix;

namespace
{
    // The argument after a mode token: trimmed, an optional ":" dropped, quotes removed.
    juce::String argumentAfter (const juce::String& commandLine, const char* token)
    {
        // Takes everything up to the end of the command line, so paths may contain spaces but no
        // other switch may follow: KOStagebayBench:"/tmp/a b.json" gives /tmp/a b.json.
        auto text = commandLine.fromFirstOccurrenceOf (token, false, false).trim();
        if (text.startsWithChar (':'))
            text = text.substring (1).trim();
        return text.unquoted();
    }
} // namespace

ProcessMode ProcessMode::parse (const juce::String& commandLine)
{
    ProcessMode mode;
    mode.scannerChildRequested = commandLine.contains ("KOStagebayPluginScanner");
    mode.releaseCpuReservation = commandLine.contains ("--release-cpu-reservation");
    mode.measureChildMode = commandLine.contains ("KOStagebayMeasureChild");

    // "KOStagebayScanBench" does not contain this token, so a scan bench does not set benchMode
    // too.
    mode.benchMode = commandLine.contains ("KOStagebayBench");
    if (mode.benchMode)
        mode.benchSpecFile = juce::File (argumentAfter (commandLine, "KOStagebayBench"));

    mode.scanBenchMode = commandLine.contains ("KOStagebayScanBench");
    if (mode.scanBenchMode)
    {
        const auto path = argumentAfter (commandLine, "KOStagebayScanBench");
        if (path.isNotEmpty())
            mode.scanBenchResultFile = juce::File (path);
    }

    if (mode.measureChildMode && commandLine.contains (":pool"))
    {
        // The id ends at the first space: ":pool7 --x" gives "7". A bare ":pool" gives an empty
        // id, which counts as valid here.
        mode.measureChildPoolId = commandLine.fromFirstOccurrenceOf (":pool", false, false)
                                      .upToFirstOccurrenceOf (" ", false, false)
                                      .trim();
        mode.measureChildPoolIdValid = mode.measureChildPoolId.isEmpty() || isValidPoolId (mode.measureChildPoolId);
    }

    return mode;
}

bool ProcessMode::allowsMoreThanOneInstance (const juce::String& commandLine)
{
    for (const auto* token : { "KOStagebayPluginScanner", "KOStagebayMeasureChild", "KOStagebayBench",
                               "KOStagebayScanBench", "--release-cpu-reservation", "--reserve-cpu-apply",
                               "--reserve-cpu-status" })
        if (commandLine.contains (token))
            return true;

    return false;
}

bool ProcessMode::isValidPoolId (const juce::String& poolId)
{
    // The lower bound is needed because containsOnly() is true for an empty string.
    return poolId.length() >= 1 && poolId.length() <= 32
           && poolId.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-");
}
} // namespace ko
