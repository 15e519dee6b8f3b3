#pragma once

// What makes one fixture bundle itself. FixtureEntry.cpp, compiled once per bundle, defines
// these; the plugin code and JUCE's VST3 wrapper, compiled once for all bundles, read them
// (the wrapper through JucePlugin_Name and JucePlugin_PluginCode, see cmake/FixturePlugin.cmake).
// The header is force-included into the wrapper, so it must stand on its own.

#define KO_FIXTURE_VISIBLE_IN_MODULE __attribute__ ((visibility ("hidden")))

extern "C"
{
    KO_FIXTURE_VISIBLE_IN_MODULE extern const char ko_fixture_name[];
    KO_FIXTURE_VISIBLE_IN_MODULE extern const unsigned int ko_fixture_code;
    KO_FIXTURE_VISIBLE_IN_MODULE extern const int ko_fixture_mode;
}

// The behaviours. Plain numbers so that FixtureEntry.cpp can choose with the preprocessor.
#define KO_FIXTURE_MODE_GAIN 1                 // a well-behaved stereo effect
#define KO_FIXTURE_MODE_CRASH_ON_LOAD 2        // segfault in the constructor unless KO_FIXTURE_CRASH_ON_LOAD=off
#define KO_FIXTURE_MODE_LATENCY 3              // 512 samples, 0 with "Look-Ahead" off
#define KO_FIXTURE_MODE_CRASH_IN_CONSTRUCTOR 4 // segfault in the constructor, always
#define KO_FIXTURE_MODE_CRASH_AT_MODULE_LOAD 5 // segfault in a static initialiser of the module
#define KO_FIXTURE_MODE_HANG_IN_CONSTRUCTOR 6  // endless sleep in the constructor
#define KO_FIXTURE_MODE_HANG_AT_MODULE_LOAD 7  // endless sleep in a static initialiser of the module
#define KO_FIXTURE_MODE_INSTRUMENT 8           // a MIDI-driven instrument without audio input
#define KO_FIXTURE_MODE_SLOW_BLOCK 9           // passes audio through, but each block takes about 20 ms

namespace kofixture
{
// The misbehaviours, kept out of line so the compiler cannot see through them.
[[noreturn]] void crashNow();
[[noreturn]] void hangForever();
} // namespace kofixture
