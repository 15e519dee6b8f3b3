#pragma once

#include "Catalogue/CatalogueListCodec.h"
#include "Platform/AudioUnitRegistry.h"
#include "Scanning/ParallelScanPool.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <string>
#include <unordered_map>

namespace ko
{
class PluginScanManager;

/** Everything one scan's result handler works on. The scan builds one before its first
    pass and keeps it to the end of the run; every pass, the shell lane and the Audio Unit
    pass hand their results to the same context, whose lock makes them apply one at a time.
    The before-scan collections are filled once and never change, so a file read again by a
    later pass is compared with the catalogue as it was when the scan began. */
class ScanResultContext
{
public:
    /** sampleRate: the scan's rate (48000 when not above 0), stored with measured latencies. */
    ScanResultContext (PluginScanManager& manager, double sampleRate);

    /** Takes entriesBeforeByFile, identifiersBefore and filesWithEntriesBefore from the
        catalogue as it is now. */
    void captureCatalogue();

    /** Stores the weight of every file under its lower-cased path (once per scan, before
        the first pass). */
    void fillWeights (const juce::StringArray& files);

    /** The weight of a file in bytes: the cached value, else computed without storing it
        (a plain file's size, else the largest binary of the bundle). */
    juce::int64 fileWeight (const juce::String& path) const;

    /** "WaveShell" in the path (any case) or a weight of 8 MiB or more. */
    bool isHeavyFile (const juce::String& path) const;

    /** The paths ordered by weight, largest first; equal weights keep their order. */
    juce::StringArray heaviestFirst (const juce::StringArray& paths) const;

    /** Turns one child's answer for one file into catalogue entries, failed-file records,
        blacklist entries, fingerprints and latencies. Any thread; one call at a time. */
    void handleScanResult (const ParallelSubprocessScanPool::Result& result);

    PluginScanManager& manager;
    const int sampleRate;

    juce::CriticalSection resultLock;
    std::unordered_map<std::string, juce::Array<juce::PluginDescription>> entriesBeforeByFile; // lower-cased file
    CatalogueKeySet identifiersBefore;
    CatalogueKeySet filesWithEntriesBefore; // lower-cased file-or-identifier
    std::unordered_map<std::string, juce::int64> fileWeights; // lower-cased path

    // Owned by the phase plan, which prints them; the handler only counts.
    int filesOk = 0;
    int filesFiltered = 0;
    int filesFailed = 0;
    int multichannelDropped = 0;

    static constexpr juce::int64 heavyWeightBytes = 8388608;

private:
    void purgeOrKeepEarlierEntries (const juce::String& file, const juce::Array<juce::PluginDescription>& accepted,
                                    const CatalogueKeySet& seen);
    void storeLatencies (const ParallelSubprocessScanPool::Result& result, const CatalogueKeySet& seen);
    void applyFailure (const ParallelSubprocessScanPool::Result& result);
};

/** True for a path inside a DAW's own plugin folders (Steinberg, Cubase, Nuendo, Studio One,
    Cakewalk; slash and backslash forms, any case). */
bool isDawBundledPath (const juce::String& path);

/** The registry entry of an Audio Unit identifier: the lower-cased text after its last "/"
    looked up in the snapshot. */
std::optional<AuComponentInfo> auInfoForIdentifier (const AuComponentRegistry& snapshot,
                                                    const juce::String& fileOrIdentifier);
} // namespace ko
