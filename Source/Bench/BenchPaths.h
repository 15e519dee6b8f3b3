#pragma once

#include "Bench/InstrumentCalibration.h"

#include <juce_core/juce_core.h>

namespace ko
{
/** Where the bench keeps its files, below one bench root:

        Bench/Runs          run files ("<run id>.run.txt") of ordinary measurement runs
        Bench/Calibration   run files of calibration runs
        Bench/Schemas       histogram schema files
        Bench/Signals       reference signals

    Finding the root, reading back the header of a sealed run file and choosing the
    calibration that a protocol carries. Message thread. */
class BenchPaths
{
public:
    /** Run files are a few tens of kilobytes; anything much larger is not one of ours. */
    static constexpr juce::int64 maxRunFileBytes = 16 * 1024 * 1024;

    static juce::File getBenchDir (const juce::File& root);
    static juce::File getRunsDir (const juce::File& root);
    static juce::File getCalibrationDir (const juce::File& root);
    static juce::File getSchemasDir (const juce::File& root);
    static juce::File getSignalsDir (const juce::File& root);

    /** True when the folder can be the bench root; its "Bench" folder exists afterwards.
        A "Bench" that is a symbolic link is refused: the bench writes under it, and a link
        could send those writes anywhere. On false `why` says what is wrong. */
    static bool validateCandidate (const juce::File& candidate, juce::String& why);

    /** An absolute path from a setting or the environment: "/..." as it stands, "~" or
        "~/..." below the home folder. Anything else (a relative path, "~user") is not
        one: a default File. */
    static juce::File absolutePath (const juce::String& text);

    /** Letters, digits, ".", "_" and "-" only, at least one, and not "." or "..". */
    static bool isRunIdText (const juce::String& text);

    /** Fills `out` (cleared first) with the header of a sealed run file: the key/value
        lines before the first "[" line, "!" and "#" lines skipped. An unsealed or
        truncated file (not ending in "!eof") has no header. True when `out` holds a pair. */
    static bool readSealedHeader (const juce::File& runFile, juce::StringPairArray& out);

    /** The setup a calibration run must have been recorded on. */
    struct Setup
    {
        int bufferSamples = 0;
        double sampleRate = 0.0;
        int audioThreadCore = -1;
        juce::String probeSequenceId = InstrumentCalibration::probeSequenceIdText;
        juce::String cpuMode;
    };

    /** True when a calibration run's header fits the setup. */
    static bool isCompatible (const juce::StringPairArray& header, const Setup& setup);

    /** The newest calibration run in Bench/Calibration that fits the setup and loads as a
        complete record (so a newer broken file never hides an older good one); a default
        File when there is none. File names start with the local date and time, so the
        greatest name is the newest. */
    static juce::File findLatestCalibration (const juce::File& root, const Setup& setup);

    /** Where the bench root may come from, in the order they are tried. */
    struct RootSources
    {
        juce::String benchdir;  ///< the spec's value, quotes removed and trimmed
        bool envSet = false;
        juce::String envValue;  ///< KO_BENCH_DIR, trimmed
        bool compiledSet = false;
        juce::String compiledValue; ///< the build's repository root
        juce::File walkStart;   ///< the folder holding the executable
    };

    struct RootResolution
    {
        bool ok = false;
        juce::File root;
        juce::String rung = "unresolved"; ///< "spec", "env", "compiledef" or "walk"
        juce::String error;               ///< whole error text, "bench root unresolved (...)"
    };

    /** Tries the spec value, the environment, the build's repository root and a walk up
        from the executable, in that order, each as an existing absolute folder; the first
        that passes validateCandidate() wins. Each rung that fails adds its reason to the
        error, which is used only when all four fail. A spec value that begins with neither
        "/" nor "~" stops the search at once. */
    static RootResolution resolveRoot (const RootSources& sources);

    /** The sources from this process: the spec value given, KO_BENCH_DIR, KO_REPO_ROOT
        when the build defines it, and the executable's folder. */
    static RootSources processRootSources (const juce::String& benchdir);

    /** What the protocol start knows when it picks its calibration. */
    struct CalibrationRequest
    {
        int calibrate = 0;       ///< 0..2
        juce::String protocol;   ///< "single", "repeat", "aba" or "calibration"
        juce::String calibrun;   ///< explicit calibration run id, trimmed; empty: search
        juce::File root;
        Setup setup;
    };

    struct CalibrationChoice
    {
        bool ok = true;
        juce::String error;
        InstrumentCalibration::Record record;
        juce::String source = "none"; ///< "in_process", "referenced" or "none"
        juce::String logLine;         ///< the line to log, "[HeadlessBench] ..."
    };

    /** Measures in process (calibration protocols), loads the named or the newest fitting
        calibration run, or runs uncorrected. Fails only for a named run that is not a run
        id or does not exist. */
    static CalibrationChoice resolveCalibration (const CalibrationRequest& request);

    /** resolveCalibration() with the timebase facts given instead of the published ones. */
    static CalibrationChoice resolveCalibration (const CalibrationRequest& request, const TscClock::Facts* timebase);
};
} // namespace ko
