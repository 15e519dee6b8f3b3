/*
 * Builds the paths of the log folder and the dead-man files inside it. The base folder is kept as
 * text under a spin lock, and each file getter goes through getLogDirectory(), which reads that
 * text afresh. A path requested before setLogBaseDirectory() therefore lands under the Desktop.
 */
#include "Foundation/DiagnosticsPaths.h"

#include "Foundation/ProcessMode.h"

namespace ko::DiagnosticsPaths
{
namespace
{
    // Read from any thread; set on the message thread at start-up.
    juce::SpinLock baseLock;

    // Returns a reference to the shared string, so callers hold baseLock for as long as they use
    // it.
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
        // Copy under the lock and release it before the file system calls below, which could block
        // while other threads spin.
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

juce::File getProbeDeadMansFile()
{
    juce::String name ("probe-deadmansfile");

    if (const auto suffix = gDeadmanSuffix; suffix.isNotEmpty())
    {
        juce::String safe;
        for (const auto c : suffix)
        {
            // The c < 128 test turns away accented letters, which isLetterOrDigit() would accept:
            // "a/b" becomes "a_b", and "é" becomes "_".
            const bool allowed = (c < 128 && juce::CharacterFunctions::isLetterOrDigit (c)) || c == '_' || c == '-';
            safe << (allowed ? juce::String::charToString (c) : juce::String ("_"));
        }
        name << "-" << safe;
    }

    return getLogDirectory().getChildFile (name + ".txt");
}

juce::File getNumberedProbeDeadManFile (int n)
{
    return getLogDirectory().getChildFile ("probe-deadman-" + juce::String (n) + ".txt");
}

juce::File getScanDeadMansFile()
{
    return getLogDirectory().getChildFile ("scan-deadmansfile.txt");
}

juce::String timeText()
{
    return juce::Time::getCurrentTime().toString (true, true, true, true);
}
} // namespace ko::DiagnosticsPaths
