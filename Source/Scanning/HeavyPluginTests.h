#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace ko
{
/** The size in bytes of the largest executable directly inside a plugin bundle's
    architecture folders ("MacOS", the Windows ones and the Linux ones "x86_64-linux",
    "aarch64-linux", "i386-linux"); 0 when the path is not a bundle folder or when the
    bundle describes its classes in a "moduleinfo.json" (such a bundle loads light). */
juce::int64 heavyBundleBinarySize (const juce::File& bundle);

/** True for a vendor shell path ("WaveShell", any case) or a bundle or file of 8 MiB
    or more: such files bundle many plugins, so scans give them longer limits and no
    latency probing. */
bool isHeavyShellIdentifier (const juce::String& fileOrIdentifier);

/** True for a shell path or a plugin of a vendor known to use heavy copy protection:
    the scanner child skips probing them and the in-host measurement takes them first. */
bool isHeavyOrPace (const juce::PluginDescription& description);
} // namespace ko
