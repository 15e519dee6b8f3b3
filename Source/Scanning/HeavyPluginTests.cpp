/*
 * Tells heavy plugins from ordinary ones by cheap evidence, the text in their descriptions and the
 * sizes of files on disk, without loading plugin code. The path test tries the shell name first
 * and only then reads sizes, from a single file directly or through the bundle walk. The
 * description test looks at strings alone, so a large binary does not count there.
 */
#include "Scanning/HeavyPluginTests.h"

namespace ko
{
namespace
{
constexpr juce::int64 heavyThresholdBytes = 8 * 1024 * 1024;
} // namespace

juce::int64 heavyBundleBinarySize (const juce::File& bundle)
{
    if (bundle.getFullPathName().isEmpty() || ! bundle.isDirectory())
        return 0;

    const auto contents = bundle.getChildFile ("Contents");
    if (! contents.isDirectory())
        return 0;

    // Either location of this file ends the walk with 0, which the path test then reads as not
    // heavy, whatever the binaries weigh.
    for (const auto& info : { contents.getChildFile ("moduleinfo.json"),
                              contents.getChildFile ("Resources").getChildFile ("moduleinfo.json") })
        if (info.exists() && ! info.isDirectory())
            return 0;

    juce::int64 largest = 0;
    for (const auto* folderName :
         { "MacOS", "x86_64-win", "arm64-win", "x86-win", "x86_64-linux", "aarch64-linux", "i386-linux" })
    {
        const auto folder = contents.getChildFile (folderName);
        if (! folder.isDirectory())
            continue;

        for (const auto& binary : folder.findChildFiles (juce::File::findFiles, false, "*"))
            largest = std::max (largest, std::max<juce::int64> (0, binary.getSize()));
    }

    return largest;
}

bool isHeavyShellIdentifier (const juce::String& fileOrIdentifier)
{
    if (fileOrIdentifier.containsIgnoreCase ("WaveShell"))
        return true;

    juce::int64 size = 0;
    // An identifier that is not an absolute path keeps size 0 and so counts as not heavy.
    if (juce::File::isAbsolutePath (fileOrIdentifier))
    {
        const juce::File file (fileOrIdentifier);
        size = file.existsAsFile() ? std::max<juce::int64> (0, file.getSize()) : heavyBundleBinarySize (file);
    }

    return size >= heavyThresholdBytes;
}

bool isHeavyOrPace (const juce::PluginDescription& description)
{
    if (description.fileOrIdentifier.containsIgnoreCase ("WaveShell"))
        return true;

    for (const auto* vendor :
         { "Waves", "Sonnox", "DMG Audio", "Plugin Alliance", "Brainworx", "Acustica", "McDSP", "Sound Radix" })
        if (description.manufacturerName.containsIgnoreCase (vendor))
            return true;

    return false;
}
} // namespace ko
