/*
 * Keeps one process-wide base path as text behind a spin lock and works out the log folder from it
 * on every request, so a new base counts from the next call.
 */
#include "App/DiagnosticsPaths.h"

namespace ko::DiagnosticsPaths
{
namespace
{
    // Read from any thread; set on the message thread at start-up.
    juce::SpinLock baseLock;

    // The caller holds baseLock for as long as it uses the returned reference.
    juce::String& logBaseDir()
    {
        static juce::String path;
        return path;
    }
} // namespace

void setLogBaseDirectory (const juce::File& base)
{
    const juce::SpinLock::ScopedLockType lock (baseLock);
    logBaseDir() = base.getFullPathName();
}

juce::File getLogDirectory()
{
    juce::String base;
    {
        // Only the string copy is locked; the disk calls below run without it, so no thread spins
        // on them.
        const juce::SpinLock::ScopedLockType lock (baseLock);
        base = logBaseDir();
    }

    const juce::File baseDir = base.isNotEmpty() ? juce::File (base) : juce::File();
    const auto parent = (base.isNotEmpty() && baseDir.isDirectory())
                            ? baseDir
                            : juce::File::getSpecialLocation (juce::File::userDesktopDirectory);

    auto folder = parent.getChildFile ("KO Stagebay Logs");
    folder.createDirectory();
    return folder;
}

juce::String timeText()
{
    return juce::Time::getCurrentTime().toString (true, true, true, true);
}
} // namespace ko::DiagnosticsPaths
