/*
 * Builds the scan report as one string and puts text on disk in two ways: replace stores a whole
 * report through a temporary file and a rename, while appendWatchdogLine adds one line straight to
 * the target. Both write through writeAll, which leaves line ends alone, so the CR LF has to be in
 * the text already: compose puts it after each line and the watchdog path adds its own.
 */
#include "App/ScanBenchResultFile.h"

namespace ko
{
namespace
{
constexpr const char* lineEnd = "\r\n";

// The two false arguments choose UTF-8 without a byte order mark, and the null line ending makes
// JUCE keep the text's own line breaks.
bool writeAll (juce::FileOutputStream& out, const juce::String& text)
{
    return out.writeText (text, false, false, nullptr);
}
} // namespace

juce::String ScanBenchResultFile::compose (const juce::String& version, const PluginScanManager::ScanProgress& progress,
                                           juce::uint32 elapsedMs, const juce::String& wavesStatus,
                                           const juce::StringArray& scanLog)
{
    juce::StringArray lines;
    lines.add ("=== KO Stagebay scan-bench (" + version + ") ===");
    lines.add ("totalKnown=" + juce::String (progress.totalKnown));
    lines.add ("newlyAdded=" + juce::String (progress.newlyAdded));
    lines.add ("failed=" + juce::String (progress.failed));
    lines.add ("filtered=" + juce::String (progress.filtered));
    // Whole seconds only: 1999 ms is reported as 1, and a scan shorter than a second as 0.
    lines.add ("scanSeconds=" + juce::String (elapsedMs / 1000));
    lines.add ("wavesStatus=" + wavesStatus);
    lines.add ({});
    lines.add ("=== scan log ===");
    lines.addArray (scanLog);

    juce::String text;
    for (const auto& line : lines)
        text << line << lineEnd;
    return text;
}

juce::Result ScanBenchResultFile::replace (const juce::File& target, const juce::String& text)
{
    const auto folder = target.getParentDirectory();
    // createDirectory also succeeds when the folder already exists, so only a real failure ends
    // here.
    if (const auto made = folder.createDirectory(); made.failed())
        return juce::Result::fail ("cannot create the folder " + folder.getFullPathName() + ": "
                                   + made.getErrorMessage());

    // Deleted by its destructor unless it was renamed over the target.
    juce::TemporaryFile temporary (target);
    {
        // The stream has a block of its own so that the file is closed before it is renamed below.
        juce::FileOutputStream out (temporary.getFile());
        if (! out.openedOk())
            return juce::Result::fail ("cannot create " + temporary.getFile().getFullPathName() + ": "
                                       + out.getStatus().getErrorMessage());

        const bool wrote = writeAll (out, text);
        // Buffered text may reach the disk only now, so the status is read after the flush;
        // writeAll's answer alone could miss a full disk.
        out.flush();
        if (! wrote || out.getStatus().failed())
            return juce::Result::fail ("cannot write " + temporary.getFile().getFullPathName() + ": "
                                       + out.getStatus().getErrorMessage());
    }

    if (! temporary.overwriteTargetFileWithTemporary())
        return juce::Result::fail ("cannot rename " + temporary.getFile().getFullPathName() + " to "
                                   + target.getFullPathName());
    return juce::Result::ok();
}

bool ScanBenchResultFile::appendWatchdogLine (const juce::File& target)
{
    // JUCE opens an existing file with the write position at its end, which is what makes this an
    // append.
    juce::FileOutputStream out (target, 16384);
    if (! out.openedOk())
        return false;

    const bool wrote = writeAll (out, juce::String ("WATCHDOG TIMEOUT") + lineEnd);
    out.flush();
    return wrote && out.getStatus().wasOk();
}
} // namespace ko
