#pragma once

#include <juce_core/juce_core.h>

#include "Tuning/SystemCpuSampler.h"

#include <cstdint>

/** Small text functions for the texts the bench writes (run ids, run files, histogram
    schemas, configuration keys). Pure; any thread. */
namespace ko::bench
{
/** Plain ASCII of 1 to 48 characters, safe in a file name: letters, digits, "." and "_"
    kept, every run of anything else one "-"; no leading "-", no trailing "-" or ".";
    "unnamed" when nothing is left. */
juce::String sanitizeLabel (const juce::String& label);

/** The value with `places` decimals and "." as the decimal mark whatever the locale;
    "nan", "inf", "-inf"; a negative zero is written as zero. */
juce::String fmtFixed (double value, int places);

/** Two decimals, rounded half up on the magnitude, "." as the decimal mark; "nan", "inf",
    "-inf"; a value that rounds to zero is written without a sign. */
juce::String fmt2 (double value);

/** The five system-CPU columns of the bench CSVs (host CPU, cores average, busiest core,
    its index, DPC maximum), or five empty columns when the window was not measured. */
void addSystemCpuColumns (juce::StringArray& columns, const SystemCpuSampler::Result& cpu);

/** Moves a bench CSV whose first line lacks `currentHeaderWord` (a file of an older column
    set) to the first free "<name>_v<n>.csv" beside it, so an archive is never written over.
    Nothing when the file is missing or current; fails only when the move fails. */
juce::Result archiveOlderCsv (const juce::File& csv, const juce::String& currentHeaderWord);

/** "0x" and sixteen lower-case hexadecimal digits. */
juce::String fmtMask (std::uint64_t mask);

/** t as local time, "YYYY-MM-DDTHH:MM:SS" (no fraction, no zone). */
juce::String nowIso8601Local (juce::Time t);

/** t as UTC, "YYYY-MM-DDTHH:MM:SSZ". */
juce::String nowIso8601Utc (juce::Time t);
} // namespace ko::bench
