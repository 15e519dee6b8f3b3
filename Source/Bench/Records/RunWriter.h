#pragma once

#include "Bench/Records/RunRecord.h"

#include <juce_core/juce_core.h>

#include <string>

namespace ko
{
/** Names run files and renders a run record into the text of its run file. Pure
    functions of their arguments and the folder they look into; message thread. */
struct RunWriter
{
    /** The bytes reserved up front for a rendered file; real files stay below it. */
    static constexpr std::size_t reserveBytes = 196608;

    /** "YYYYMMDD-HHMMSS_<label>_<phase>" in local time, with "-02" ... "-99" added when
        the folder already holds that id as a ".run.txt" or a ".run.tmp", and a
        hexadecimal suffix of the milliseconds when all of those are taken too. */
    static juce::String makeRunId (juce::Time t, const juce::String& label, const juce::String& phaseId,
                                   const juce::File& directory);

    /** True when the folder holds id + ".run.txt" or id + ".run.tmp" (file or folder). */
    static bool isTaken (const juce::File& directory, const juce::String& id);

    /** The complete run file of a record: magic line, comments, the byte-sorted header of
        its key/value map, the five histogram blocks and "!eof". Empty with `error` set
        when a histogram renders a different number of rows than it has bins. */
    static std::string render (const RunRecord::KeyValues& header, const ProbeAggregator::Result& probe,
                               juce::String& error);
};

} // namespace ko
