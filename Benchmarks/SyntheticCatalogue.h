/*
 * Builds plugin descriptions in memory by drawing words from small tables with a fixed-seed
 * generator, so searches have repeated words to match and no plugin needs to be installed.
 */
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <iterator>
#include <random>

namespace ko::bench
{
// A catalogue of `count` plausible plugins (makers, kinds, flavours, both formats), the
// same for every run: what the filtering and ranking benchmarks search.
inline juce::Array<juce::PluginDescription> syntheticCatalogue (int count)
{
    const char* makers[] = { "Vornwick", "Aldous Audio",   "Kestrel DSP", "Lumen Works",
                             "Oxbow",    "Tidewater Labs", "Brannock",    "Quillon Sound" };
    const char* kinds[]
        = { "Compressor", "Delay",     "Reverb",   "Filter", "EQ",        "Limiter",   "Gate",
            "Chorus",     "Saturator", "De-esser", "Phaser", "Tape Echo", "MultiComp", "Transient Shaper" };
    // Each suffix carries its own leading space, since it is joined straight onto the kind:
    // "Delay" and " Pro" at i = 5 give "Delay Pro 5".
    const char* flavours[] = { "", " X2", " Pro", " Vintage", " Mono", " Stereo", " Lite", " MkII" };
    const char* formats[] = { "VST3", "AudioUnit" };

    // Every draw advances this one sequence, so adding or removing a random() call changes the
    // entries after it.
    std::mt19937 random (20240611);
    juce::Array<juce::PluginDescription> catalogue;
    for (int i = 0; i < count; ++i)
    {
        juce::PluginDescription d;
        d.manufacturerName = makers[random() % std::size (makers)];
        // The number wraps at 97 (i = 100 gives 3), so names, and the paths built from them, can
        // repeat in larger catalogues.
        d.name = juce::String (kinds[random() % std::size (kinds)]) + flavours[random() % std::size (flavours)] + " "
            + juce::String (i % 97);
        d.pluginFormatName = formats[random() % std::size (formats)];
        d.category = "Fx";
        d.fileOrIdentifier = "/usr/lib/vst3/" + d.name + ".vst3";
        d.uniqueId = d.deprecatedUid = (int) random();
        catalogue.add (d);
    }
    return catalogue;
}
} // namespace ko::bench
