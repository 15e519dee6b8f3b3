#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace ko::test
{
// Where the real and the fixture plugins, the host executable and the build live.

juce::File zamPluginFolder();                              // /usr/lib/vst3 (Debian's zam-plugins)
juce::File zamPlugin (const juce::String& name);           // e.g. "ZaMaximX2" -> /usr/lib/vst3/ZaMaximX2.vst3
juce::File fixturePluginFolder();                          // the fixture bundles of this build
juce::File fixturePlugin (const juce::String& name);       // e.g. "KOFixtureGain" -> <folder>/KOFixtureGain.vst3
juce::File fixturePluginModule (const juce::String& name); // <bundle>/Contents/x86_64-linux/<name>.so
juce::File hostExecutable();                               // the KOStagebay binary of this build
juce::File buildFolder();                                  // the CMake build folder

// The first plugin of a VST3 bundle as JUCE describes it in this process (empty when the
// bundle describes none). Only for bundles that are safe to load here.
juce::PluginDescription describeFirstPlugin (const juce::File& bundle);
juce::PluginDescription describeZam (const juce::String& name); // describeFirstPlugin (zamPlugin (name))

// The fixture bundles by behaviour (Tests/Fixtures). Load the unsafe ones only in a child
// process: they crash or hang the process that loads them.
namespace fixtures
{
// Safe in process.
inline constexpr const char* gain = "KOFixtureGain";                    // stereo effect, "Gain"
inline constexpr const char* latency = "KOFixtureLatency";              // reports 512; 0 with "Look-Ahead" off
inline constexpr const char* instrument = "KOFixtureInstrument";        // instrument, MIDI in, stereo out
inline constexpr const char* heavy = "KOFixtureHeavy";                  // gain effect in a binary of more than 8 MiB
inline constexpr const char* emptyShell = "KOFixtureWaveShell-VST3";    // raw factory with no class
inline constexpr const char* caseShell = "KOFixtureCaseWaveShell-VST3"; // two classes, names differ in case only

// Unsafe: a crash (SIGSEGV) or an endless sleep.
inline constexpr const char* crashOnLoad
    = "KOFixtureCrashOnLoad"; // in the constructor, unless KO_FIXTURE_CRASH_ON_LOAD=off
inline constexpr const char* crashInConstructor = "KOFixtureCrashInConstructor";
inline constexpr const char* crashAtModuleLoad = "KOFixtureCrashAtModuleLoad"; // static initialiser: dlopen crashes
inline constexpr const char* hangInConstructor = "KOFixtureHangInConstructor";
inline constexpr const char* hangAtModuleLoad = "KOFixtureHangAtModuleLoad"; // static initialiser: dlopen never returns
inline constexpr const char* heavyHangAtModuleLoad = "KOFixtureHeavyHangAtModuleLoad"; // the same, more than 8 MiB
} // namespace fixtures
} // namespace ko::test
