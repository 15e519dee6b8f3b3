#pragma once

#include <juce_core/juce_core.h>

/** Facts fixed when the program was compiled, as a run record publishes them. */
namespace ko::recordbuild
{
struct Facts
{
    juce::String arch;      // "x86_64", "arm64", ...
    juce::String config;    // the build configuration name
    juce::String date;      // "YYYY-MM-DD HH:MM:SS", or empty
    juce::String fpModel;   // "precise", or "fast" under fast-math
    juce::String pgo;       // "OFF"
    juce::String toolchain; // compiler and version
};

Facts facts();

/** The compiler's date text ("Mmm dd yyyy", day blank-padded) and time of day as
    "YYYY-MM-DD " + time; empty when the month is not one of Jan..Dec or the year reads
    as 0. */
juce::String compileDateText (const char* date, const char* timeOfDay);
} // namespace ko::recordbuild
