/*
 * Turns one scanner child's answer about one file into changes to the plugin catalogue. The
 * catalogue snapshot and the file weights are taken first, because the handler compares each
 * answer with them. An answer that lists plugins is filtered, added, then used to purge earlier
 * entries and store latencies; a failed or empty answer is instead kept, remembered as failed or
 * blacklisted. Files and plugins are matched through keys from CatalogueListCodec, so a lookup
 * must build its key the same way as the insert did. resultLock covers the whole of one answer,
 * and the manager's listMutex is taken inside it for short spans.
 */
#include "Scanning/ScanResultHandler.h"

#include "Catalogue/PluginScanManager.h"
#include "Scanning/HeavyPluginTests.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace ko
{
namespace
{
// JUCE builds the identifier string from format, name, a hash of the file and the unique id.
// Plugins of one shell therefore get different keys, and a plugin that changes its name gets a new
// key although its file and id stay the same.
std::string idOf (const juce::PluginDescription& d)
{
    return CatalogueListCodec::toKey (d.createIdentifierString());
}

// Matches substrings, not whole words, so a short entry in the lists below also matches inside a
// longer name.
bool containsAnyIgnoreCase (const juce::String& text, std::initializer_list<const char*> words)
{
    for (const auto* word : words)
        if (text.containsIgnoreCase (word))
            return true;
    return false;
}

// Vocal-alignment tools need a second track as their guide, which a live rack never gives them.
bool isAlignmentTool (const juce::String& name)
{
    return containsAnyIgnoreCase (name, { "VocAlign", "Revoice", "Sync Vx" });
}

// The rack is stereo: surround and spatial formats have no place in it.
bool isMultichannel (const juce::String& name)
{
    return containsAnyIgnoreCase (
        name, { "5.1", "7.1", "9.1", "Atmos", "Surround", "Ambisonic", "5.0", "7.0", "6.0", "Quad", "360" });
}

juce::int64 weightOnDisk (const juce::String& path)
{
    // An Audio Unit identifier or an empty text is no path; juce::File wants absolute ones.
    if (! juce::File::isAbsolutePath (path))
        return 0;

    const juce::File file (path);
    // A bundle is a folder, for which existsAsFile is false, so it goes on to the size of its
    // binary below.
    if (file.existsAsFile())
        return std::max<juce::int64> (0, file.getSize());

    return heavyBundleBinarySize (file);
}

// juce::String reads a plain literal as ASCII only.
juce::String emDash()
{
    return juce::String::charToString ((juce::juce_wchar) 0x2014);
}

// One failure worded for two log lines: kept continues a sentence and so brings its own comma,
// failed opens its parenthesis.
struct FailureWords
{
    const char* kept;
    const char* failed;
};

FailureWords failureWordsFor (int status)
{
    switch (status)
    {
        case ParallelSubprocessScanPool::Result::timedOut:
            return { ", timeout", "timeout" };
        // An answered request gets here when it was not ok or held no descriptions, so it must not
        // be logged as a crash.
        case ParallelSubprocessScanPool::Result::answered:
            return { ", returned no plugins", "returned no plugins" };
        default:
            return { ", crash", "worker crashed" };
    }
}
} // namespace

//==============================================================================
ScanResultContext::ScanResultContext (PluginScanManager& m, double rate)
    : manager (m),
      sampleRate ((int) (rate > 0.0 ? rate : 48000.0))
{
}

// Takes no lock and must finish before results arrive: a snapshot taken midway would count plugins
// just added as known before the scan, and they would miss their exclusion. Clearing first lets a
// second call replace the snapshot instead of adding to it.
void ScanResultContext::captureCatalogue()
{
    entriesBeforeByFile.clear();
    identifiersBefore.clear();
    filesWithEntriesBefore.clear();

    for (const auto& d : manager.knownList.getTypes())
    {
        const auto fileKey = CatalogueListCodec::toLowerKey (d.fileOrIdentifier);
        entriesBeforeByFile[fileKey].add (d);
        filesWithEntriesBefore.insert (fileKey);
        identifiersBefore.insert (idOf (d));
    }
}

void ScanResultContext::fillWeights (const juce::StringArray& files)
{
    // Writes the map without a lock, while fileWeight reads it from whichever thread handles a
    // result, so this too must be done before the first answer.
    for (const auto& file : files)
        fileWeights[CatalogueListCodec::toLowerKey (file)] = weightOnDisk (file);
}

juce::int64 ScanResultContext::fileWeight (const juce::String& path) const
{
    // A stored 0 is a hit as well, so an identifier without a weight is not measured again.
    if (const auto found = fileWeights.find (CatalogueListCodec::toLowerKey (path)); found != fileWeights.end())
        return found->second;

    return weightOnDisk (path);
}

bool ScanResultContext::isHeavyFile (const juce::String& path) const
{
    // 8388608 bytes is heavy, 8388607 is not. The name test makes a WaveShell heavy even when its
    // weight is 0.
    return path.containsIgnoreCase ("WaveShell") || fileWeight (path) >= heavyWeightBytes;
}

juce::StringArray ScanResultContext::heaviestFirst (const juce::StringArray& paths) const
{
    struct Hv
    {
        juce::String path;
        juce::int64 weight;
    };

    // Weights are fetched once per path, before sorting; inside the comparison a path missing from
    // the cache would go to the disk again and again. Weights 5, 9, 5 for A, B, C give B, A, C.
    std::vector<Hv> weighted;
    weighted.reserve ((size_t) paths.size());
    for (const auto& path : paths)
        weighted.push_back ({ path, fileWeight (path) });

    std::stable_sort (weighted.begin(), weighted.end(), [] (const Hv& a, const Hv& b) { return a.weight > b.weight; });

    juce::StringArray ordered;
    for (const auto& hv : weighted)
        ordered.add (hv.path);
    return ordered;
}

//==============================================================================
void ScanResultContext::handleScanResult (const ParallelSubprocessScanPool::Result& result)
{
    // Held to the end of the call, so the counters can be plain ints and the additions and purges
    // of two answers never mix.
    const juce::ScopedLock resultGuard (resultLock);

    const auto& file = result.file;
    const auto fileKey = CatalogueListCodec::toLowerKey (file);

    // An ok answer that lists nothing is treated as a failure. One whose plugins are all filtered
    // out below is not: it ends in filesFiltered.
    if (result.ok && ! result.descriptions.isEmpty())
    {
        // seen answers lookups by id; accepted keeps whole descriptions, which the purge needs to
        // recognise a plugin whose id changed with its name.
        CatalogueKeySet seen;
        juce::Array<juce::PluginDescription> accepted;

        for (const auto* description : result.descriptions)
        {
            const auto& d = *description;
            const auto ownFile = d.fileOrIdentifier.isNotEmpty() ? d.fileOrIdentifier : file;

            // showAllPlugins lifts only the DAW folder rule; alignment tools are refused either
            // way. The blacklist entry names the file, yet the loop goes on and judges the file's
            // other descriptions one by one.
            if ((! manager.showAllPlugins.load() && isDawBundledPath (ownFile)) || isAlignmentTool (d.name))
            {
                manager.knownList.addToBlacklist (ownFile);
                continue;
            }

            // The file is not blacklisted here, because a shell can hold stereo and surround
            // versions side by side. The dropped plugin reaches neither seen nor accepted, so an
            // earlier entry for it can be purged as stale.
            if (isMultichannel (d.name))
            {
                ++multichannelDropped;
                manager.appendLog ("  multicanal descartado: " + d.name);
                continue;
            }

            auto copy = d;

            // Some plugins report no buses when described out of process; an earlier scan of
            // the same file may have seen the real layout.
            if (copy.numInputChannels == 0 && copy.numOutputChannels == 0)
            {
                if (const auto earlier = entriesBeforeByFile.find (CatalogueListCodec::toLowerKey (ownFile));
                    earlier != entriesBeforeByFile.end())
                {
                    for (const auto& before : earlier->second)
                    {
                        // The unique id picks the right plugin among several in one file. One
                        // non-zero count is enough, so an instrument with 0 inputs and 2 outputs
                        // gets its layout back.
                        if (before.uniqueId == copy.uniqueId
                            && (before.numInputChannels != 0 || before.numOutputChannels != 0))
                        {
                            copy.numInputChannels = before.numInputChannels;
                            copy.numOutputChannels = before.numOutputChannels;
                            break;
                        }
                    }
                }
            }

            manager.knownList.addType (copy);
            // Channel counts are no part of the id, so the restored layout does not change it;
            // storeLatencies relies on this when it looks up the original descriptions in seen.
            const auto id = idOf (copy);
            seen.insert (id);
            accepted.add (copy);

            {
                const std::lock_guard<std::mutex> lock (manager.listMutex);
                manager.journalPlugins.add (copy);
            }

            // A plugin the catalogue never had enters it excluded: the user opts it in.
            if (identifiersBefore.count (id) == 0)
            {
                {
                    // The lock has its own scope so that it ends before the save call: a
                    // std::mutex must not be locked twice by one thread.
                    const std::lock_guard<std::mutex> lock (manager.listMutex);
                    manager.excludedPlugins.insert (id);
                    manager.journalExclusions.push_back ({ id, true });
                }
                manager.saveOrDeferToBatchEnd();
            }
        }

        // Comes before the check for accepted plugins, so a file whose plugins were all filtered
        // out is fingerprinted too.
        manager.recordScannedFileFingerprint (file);

        if (accepted.isEmpty())
        {
            // This exit skips the purge and the failed-file erase, so earlier entries and an
            // earlier failure mark stay. It also skips the save at the end, hence the one here.
            ++filesFiltered;
            manager.maybeIncrementalSave();
            return;
        }

        ++filesOk;
        {
            const std::lock_guard<std::mutex> lock (manager.listMutex);
            manager.scanFailedFiles.erase (fileKey);
        }

        // Must follow the loop: with seen and accepted half filled, plugins still present in the
        // file would look stale.
        purgeOrKeepEarlierEntries (file, accepted, seen);
        storeLatencies (result, seen);
    }
    else
    {
        applyFailure (result);
    }

    manager.maybeIncrementalSave();
}

void ScanResultContext::purgeOrKeepEarlierEntries (const juce::String& file,
                                                   const juce::Array<juce::PluginDescription>& accepted,
                                                   const CatalogueKeySet& seen)
{
    const auto earlier = entriesBeforeByFile.find (CatalogueListCodec::toLowerKey (file));
    if (earlier == entriesBeforeByFile.end())
        return;

    const auto& before = earlier->second;
    // With 20 earlier entries, 9 accepted gives 18 < 20 and keeps them all; 10 gives 20, which is
    // not less, and the purge runs. Below 8 entries the guard does not apply. Filtered plugins
    // count as missing here.
    const int e = before.size();
    const int a = accepted.size();

    // A shell whose licence engine was slow may list only a few of its plugins; taking that
    // answer at its word would wipe most of a working catalogue.
    if (e >= 8 && 2 * a < e)
    {
        manager.appendLog ("  KEPT existing " + juce::String (e) + " entrie(s) (re-scan returned only "
                           + juce::String (a) + " " + emDash() + " degraded, NOT purging): " + file);
        return;
    }

    juce::Array<juce::PluginDescription> stale;
    for (const auto& d : before)
    {
        if (seen.count (idOf (d)) > 0)
            continue;

        // The catalogue matches entries by file and id, not by name: an entry that came back
        // under a new name has already been replaced by its new description, and removing
        // the old one would take the new one with it.
        const bool replaced = std::any_of (accepted.begin(), accepted.end(),
                                           [&d] (const juce::PluginDescription& now) { return now.isDuplicateOf (d); });
        if (! replaced)
            stale.add (d);
    }

    for (const auto& d : stale)
    {
        manager.knownList.removeType (d);
        manager.appendLog ("  purged stale entry (file re-scanned, no longer present): " + d.name);
    }
}

void ScanResultContext::storeLatencies (const ParallelSubprocessScanPool::Result& result, const CatalogueKeySet& seen)
{
    const auto& descriptions = result.descriptions;

    if (result.latencySamples >= 0)
    {
        // This figure comes without an identifier, so it is credited to the first effect, or to
        // the first description when all are instruments. The seen test below withholds it from a
        // plugin that was filtered out.
        const juce::PluginDescription* chosen = descriptions.getFirst();
        for (const auto* d : descriptions)
        {
            if (! d->isInstrument)
            {
                chosen = d;
                break;
            }
        }

        if (chosen != nullptr && seen.count (idOf (*chosen)) > 0)
            manager.setReportedLatencySamples (*chosen, result.latencySamples, sampleRate);
    }

    for (const auto& measured : result.latencies)
    {
        // The same key function as in idOf, without which the child's identifier could not be
        // compared with seen.
        const auto id = CatalogueListCodec::toKey (measured.identifier);
        if (seen.count (id) == 0)
            continue;

        const auto match = std::find_if (descriptions.begin(), descriptions.end(),
                                         [&id] (const juce::PluginDescription* d) { return idOf (*d) == id; });
        if (match == descriptions.end())
            continue;

        const auto& d = **match;
        // A measurement that failed is remembered as unmeasurable, so it is not tried on every scan.
        manager.setReportedLatencySamples (d, measured.latency < 0 ? -2 : measured.latency, sampleRate);

        if (measured.minLatency >= 0)
            manager.latencyDb.setUserMin (d, measured.minLatency, measured.minVia, sampleRate);
    }
}

// The order of the tests decides: a heavy file that already had plugins is kept without a failure
// mark. None of the exits saves; handleScanResult does so after each of them.
void ScanResultContext::applyFailure (const ParallelSubprocessScanPool::Result& result)
{
    const auto& file = result.file;
    const auto fileKey = CatalogueListCodec::toLowerKey (file);
    const auto words = failureWordsFor (result.status);

    ++filesFailed;

    // One bad read must not wipe a plugin that worked: its entries stay, and the fingerprint
    // keeps the unchanged file from being read again.
    if (filesWithEntriesBefore.count (fileKey) > 0)
    {
        // The set dates from the start of the scan, so a file first catalogued during this run
        // does not take this branch if a later pass fails on it.
        manager.recordScannedFileFingerprint (file);
        manager.appendLog ("  FAILED but KEPT (already had plugins; not blacklisted" + juce::String (words.kept)
                           + "; fingerprinted so it won't be re-scanned): " + file);
        return;
    }

    // Heavy shells often fail only for lack of a licence engine or time; they are remembered
    // as failed, where the user can restore them, rather than blacklisted.
    if (isHeavyFile (file))
    {
        {
            const std::lock_guard<std::mutex> lock (manager.listMutex);
            manager.scanFailedFiles.insert (fileKey);
        }
        manager.recordScannedFileFingerprint (file);
        manager.appendLog ("  heavy shell could not be enumerated out-of-process (host safe; NOT blacklisted; "
                           "remembered as failed - Restore / Reset to retry): "
                           + file);
        return;
    }

    manager.knownList.addToBlacklist (file);
    {
        const std::lock_guard<std::mutex> lock (manager.listMutex);
        manager.scanFailedFiles.insert (fileKey);
    }
    manager.recordScannedFileFingerprint (file);
    manager.appendLog ("  FAILED (" + juce::String (words.failed) + ", blacklisted " + emDash()
                       + " remove from Blacklist to retry): " + file);
}

//==============================================================================
bool isDawBundledPath (const juce::String& path)
{
    // Names closed on both sides match that exact folder only, while "/Cubase" is left open so
    // that "/Cubase 12/" matches as well.
    return containsAnyIgnoreCase (path,
                                  { "\\Steinberg\\", "/Steinberg/", "\\Cubase", "/Cubase", "\\Nuendo", "/Nuendo",
                                    "\\Studio One\\", "/Studio One/", "\\Cakewalk\\", "/Cakewalk/" });
}

std::optional<AuComponentInfo> auInfoForIdentifier (const AuComponentRegistry& snapshot,
                                                    const juce::String& fileOrIdentifier)
{
    // "AudioUnit:Effects/aufx,dely,appl" is looked up as "aufx,dely,appl"; text without a slash is
    // used whole. The snapshot's keys must be lower case to be found.
    const auto key = fileOrIdentifier.fromLastOccurrenceOf ("/", false, false).toLowerCase();
    if (const auto found = snapshot.find (key); found != snapshot.end())
        return found->second;
    return std::nullopt;
}
} // namespace ko
