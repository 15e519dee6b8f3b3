#pragma once

#include <juce_core/juce_core.h>

namespace ko::test
{
// Where the real and the fixture plugins, the host executable and the build live.

juce::File zamPluginFolder();                        // /usr/lib/vst3 (Debian's zam-plugins)
juce::File zamPlugin (const juce::String& name);     // e.g. "ZaMaximX2" -> /usr/lib/vst3/ZaMaximX2.vst3
juce::File fixturePluginFolder();                    // the fixture bundles of this build
juce::File fixturePlugin (const juce::String& name); // e.g. "KOFixtureGain" -> <folder>/KOFixtureGain.vst3
juce::File hostExecutable();                         // the KOStagebay binary of this build
juce::File buildFolder();                            // the CMake build folder
} // namespace ko::test
