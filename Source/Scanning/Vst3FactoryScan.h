#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace ko
{
/** Lists the plugins of a VST3 bundle by reading its factory directly, without
    constructing any plugin: only the module's static initialisers and its factory run.

    The descriptions carry the same identity (format, name, file and both ids) that the
    framework's own VST3 scan gives the same classes, so a later load or a framework scan
    finds the same catalogue entries. Channel counts stay 0: they are only known once a
    component is initialised, which a scan of this kind avoids. */
struct Vst3FactoryScan
{
    enum class Outcome
    {
        loaded, ///< one or more descriptions were added
        empty,  ///< the factory declares no audio module class
        failed  ///< the bundle or its module could not be read
    };

    static Outcome scan (const juce::String& bundlePath, juce::OwnedArray<juce::PluginDescription>& results);

    /** The framework's VST3 ids of a class id: h = h * 31 + byte over the 16 bytes as the
        platform's char (deprecated id), and over the id read as four big-endian 32-bit
        words (unique id), in 32-bit wrap-around arithmetic. */
    static int deprecatedIdOf (const char (&classId)[16]) noexcept;
    static int uniqueIdOf (const char (&classId)[16]) noexcept;
};
} // namespace ko
