/*
 * Loads the plugin catalogue and its lists from the settings, answers which plugins are offered,
 * refused or slow, and writes changes back. The constructor loads the settings, then the preflight
 * results, and only then runs the crash recovery. After that, an edit changes a list under
 * listMutex, lets go of it and asks for a save, which an open exclusion batch holds back to its
 * end. New latencies and fingerprints are also queued for a scan journal, whose queues are emptied
 * once the settings have reached the disk. knownList, latencyDb and file-system calls are used
 * without holding listMutex.
 */
#include "Catalogue/PluginScanManager.h"

#include "Catalogue/CatalogueDuplicates.h"
#include "Catalogue/CatalogueMigrations.h"
#include "Catalogue/DeadmanRecovery.h"
#include "Catalogue/FileCacheWarmer.h"
#include "Catalogue/PluginFolders.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Foundation/ProcessMode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

namespace ko
{
namespace
{
// The key of the per-plugin maps: the identifier through toKey. File lists and the crash sets use
// toLowerKey instead, so a key made for one kind must not be looked up in the other.
std::string idOf (const juce::PluginDescription& d)
{
    return CatalogueListCodec::toKey (d.createIdentifierString());
}

// The flag goes up before the join, or the wait could last as long as the thread's whole work. A
// thread that was never started is not joinable and is passed over. The flag stays true
// afterwards, so whoever starts the thread again must reset it first.
void joinWithFlag (std::thread& thread, std::atomic<bool>& stop)
{
    stop.store (true);
    if (thread.joinable())
        thread.join();
}

// The file paths to warm: non-empty, each once, in the given order.
juce::StringArray distinctPaths (const juce::StringArray& paths)
{
    // Paths are compared exactly, so two spellings that differ in case both stay. The list "b",
    // "", "a", "b" gives "b", "a".
    juce::StringArray result;
    std::unordered_set<juce::String> seen;
    for (const auto& path : paths)
        if (path.isNotEmpty() && seen.insert (path).second)
            result.add (path);
    return result;
}
} // namespace

//==============================================================================
void PluginScanManager::TrailingSaveTimer::timerCallback()
{
    // A JUCE timer repeats until it is stopped; stopping it first makes this a single shot. The
    // armed flag is cleared before the save is tried, so that an arming made during that call is
    // not wiped out afterwards.
    stopTimer();
    owner.trailingSaveArmed.store (false);
    owner.maybeIncrementalSave();
}

// Batches nest by counting. While the depth is above zero, saveOrDeferToBatchEnd only notes that a
// save is wanted, so blacklisting 50 plugins inside one batch costs one full save instead of 50.
PluginScanManager::ScopedExclusionBatch::ScopedExclusionBatch (PluginScanManager& m)
    : manager (&m)
{
    manager->exclusionBatchDepth.fetch_add (1);
}

// fetch_sub returns the depth before the subtraction, so 1 means this was the outermost batch. An
// inner batch never reaches the exchange and leaves the pending flag for the outer one; the
// exchange clears it, so the next batch starts with nothing pending.
PluginScanManager::ScopedExclusionBatch::~ScopedExclusionBatch()
{
    // Only the outermost batch saves, and only when an edit inside asked for it.
    if (manager->exclusionBatchDepth.fetch_sub (1) == 1 && manager->exclusionSavePending.exchange (false))
        manager->saveToProperties();
}

//==============================================================================
PluginScanManager::PluginScanManager (juce::AudioPluginFormatManager& fm, juce::ApplicationProperties& props)
    : formatManager (fm),
      appProperties (props)
{
    // The weak-reference master exists before any thread can ask for a reference: other
    // threads then only ever copy it.
    {
        const juce::WeakReference<PluginScanManager> createMaster (this);
    }

    // The recovery comes after both loads, so what it changes lands on the loaded records instead
    // of being overwritten by them.
    loadFromProperties();
    loadPreflightResults();
    DeadmanRecovery::recover (*this);

    installSubprocessScanner();
}

PluginScanManager::~PluginScanManager()
{
    // The answer is kept until the end: even when the scanner will not stop, the other threads are
    // joined and everything is saved before the process is ended.
    const bool scannerStillRunning = stopScannerThread();
    releaseHeldShell(); // plugin code: under the fault guard, never as a plain member

    trailingSaveTimer.stopTimer();

    // The warming threads hold references to the stop flags, which are members, so each must have
    // ended before this object goes.
    joinWithFlag (warmIncludedThread, warmIncludedStop);
    // Raised before the join below, which blocks until the thread has ended.
    auxScanAbort.store (true);
    joinWithFlag (auxScanThread, auxScanStop);
    joinWithFlag (warmFilesThread, warmFilesStop);

    // Probes still queued or running are cancelled and cut off from this manager; what
    // they found so far is saved.
    shutDownPreflightProbes();

    saveToProperties();

    // A scanner thread that would not stop still reads and writes this manager. Freeing it
    // (or the manager around it) would turn a hang into a use-after-free that the next start
    // reports as a crash; everything is saved, so the process ends here instead.
    if (scannerStillRunning)
        endProcessAfterSaving();

    // Calls still queued on the message thread must find the manager gone.
    masterReference.clear();
}

// Does not return. _Exit runs no static destructors and no atexit handlers, so nothing is torn
// down under the thread that is still running.
void PluginScanManager::endProcessAfterSaving()
{
    // The process reports the exit code the application would have returned, or 0 when there is no
    // application object.
    const auto* app = juce::JUCEApplicationBase::getInstance();
    const int status = app != nullptr ? app->getApplicationReturnValue() : 0;
    // _Exit need not flush C streams, so all open output streams are flushed by hand first.
    std::fflush (nullptr);
    std::_Exit (status);
}

// An empty File without a settings file; loading and saving both test for that and then leave the
// user records alone.
juce::File PluginScanManager::latencyFile() const
{
    if (auto* settings = store.settings())
        return LatencyDatabase::userFileBeside (settings->getFile());
    return {};
}

//==============================================================================
void PluginScanManager::loadFromProperties()
{
    // Before anything here saves the settings (which parses every value again).
    store.setAsideValuesTheParserCannotRead();

    latencyDb.loadFactoryFromBinaryData();
    if (const auto file = latencyFile(); file != juce::File())
        latencyDb.loadUserFromFile (file);

    juce::Logger::writeToLog ("[Latency] database loaded: " + juce::String (latencyDb.getNumFactoryRecords())
                              + " factory + " + juce::String (latencyDb.getNumUserRecords())
                              + " user record(s) [plugin+version keyed]");

    // The order matters: the lists are loaded first and the journal is replayed over them, because
    // it holds what is newer than the last full save. The lock ends before the replay, which is
    // handed the whole manager: methods such as setReportedLatencySamples lock listMutex
    // themselves, and a std::mutex must not be locked twice by one thread.
    if (store.settings() != nullptr)
    {
        loadOptions();
        loadCatalogue();

        CatalogueMigrations::migrateLegacyLatencies (*this, store, latencyFile());
        {
            const std::lock_guard<std::mutex> lock (listMutex);
            loadListsLocked();
        }

        // What a run that ended before its last full save had learned.
        ScanJournal::replay (*this, scanJournalFile());
    }

    // Both steps run with or without a settings file, on the catalogue as loaded and replayed.
    CatalogueMigrations::purgeBundleInnerDuplicates (*this);
    CatalogueMigrations::seedMyList (*this, store);
}

void PluginScanManager::loadPreflightResults()
{
    // The preflight check writes both keys together: without the cache, neither is used.
    // Both are read all the same, so that a damaged one is kept before the save at the end,
    // which writes both again.
    const auto cache = store.readXml ("preflightValidatedCache");
    const auto verdicts = store.readXml ("preflightVerdicts");
    if (cache == nullptr)
        return;

    // Taken only after the settings have been read, and held while both maps are refilled, so no
    // other holder of the lock sees new fingerprints beside old verdicts.
    const std::lock_guard<std::mutex> lock (preflightMutex);

    preflightValidatedCache.clear();
    for (auto* e : cache->getChildIterator())
    {
        // Entries with another tag or an empty id are skipped, and of two entries with the same id
        // the first stays, since emplace does not overwrite. Size and time are read as text and
        // then as 64-bit numbers: a time in milliseconds such as 1700000000000 does not fit an
        // int.
        const auto id = CatalogueListCodec::toKey (e->getStringAttribute ("id"));
        if (e->getTagName().equalsIgnoreCase ("V") && ! id.empty())
            preflightValidatedCache.emplace (id,
                                             PreflightFingerprint { e->getStringAttribute ("sz").getLargeIntValue(),
                                                                    e->getStringAttribute ("mt").getLargeIntValue() });
    }

    preflightVerdicts.clear();
    // The cache may stand without verdicts: its fingerprints stay loaded and the verdict map is
    // simply empty.
    if (verdicts == nullptr)
        return;

    for (auto* e : verdicts->getChildIterator())
    {
        const auto id = CatalogueListCodec::toKey (e->getStringAttribute ("id"));
        if (! e->getTagName().equalsIgnoreCase ("P") || id.empty())
            continue;

        // The match is exact. Any other text, "OK" in capitals included, still gives a record with
        // its note, but with the verdict None.
        const auto text = e->getStringAttribute ("v");
        const auto verdict = text == "ok" ? PreflightVerdict::Ok
            : text == "failed"            ? PreflightVerdict::Failed
            : text == "skipped"           ? PreflightVerdict::Skipped
                                          : PreflightVerdict::None;
        preflightVerdicts.emplace (
            id, PreflightRecord { verdict, CatalogueListCodec::toKey (e->getStringAttribute ("note")) });
    }
}

juce::File PluginScanManager::scanJournalFile() const
{
    // While journalHeld is set, callers get an empty File, so neither the replay at start nor the
    // removal after a save is pointed at the journal on disk.
    if (journalHeld.load())
        return {};
    return store.siblingOfSettings (scanJournalFileName);
}

void PluginScanManager::loadOptions()
{
    latencyProbeEnabled = store.readBool ("latencyProbeEnabled", false);
    // Out-of-range values are pulled to the nearest limit: a stored 0 becomes 1, and 250000
    // becomes 100000.
    highLatencyThresholdMs.store (juce::jlimit (1, 100000, store.readInt ("highLatencyThresholdMs", 60)));
    showAllPlugins.store (store.readBool ("showAllPlugins", true));
    scanDefaultVst3Folder.store (store.readBool ("scanDefaultVst3Folder", true));

    // Read once and stored in both flags, so the two start out equal.
    const auto preflight = store.readBool ("preflightSubprocessEnabled", false);
    preflightSubprocessEnabled.store (preflight);
    preflightSubprocessActive.store (preflight);
}

void PluginScanManager::loadCatalogue()
{
    const auto xml = store.readXml (knownPluginsKey);
    if (xml == nullptr)
        return;

    // Cleared before the root is checked: a stored value with the wrong root leaves an empty
    // catalogue, while a missing one returns above and leaves the list as it was.
    knownList.clear();
    knownList.clearBlacklistedFiles();

    if (! xml->getTagName().equalsIgnoreCase ("KNOWNPLUGINS"))
    {
        store.quarantine (knownPluginsKey, "its root is <" + xml->getTagName() + ">, not a plugin list");
        return;
    }

    int rejected = 0;
    // Entries are gathered before any is added, so that duplicates can be merged and the order
    // reversed. Saved entries A, B, A2, where A2 duplicates A, become A2, B here; adding B and
    // then A2 gives the catalogue A2, B again.
    std::vector<juce::PluginDescription> descriptions;
    for (auto* e : xml->getChildIterator())
    {
        if (e->getTagName().equalsIgnoreCase ("BLACKLISTED"))
        {
            // This is JUCE's own list of files that failed, kept by file. It is separate from
            // userBlacklistedPlugins, which is kept by plugin.
            knownList.addToBlacklist (e->getStringAttribute ("id"));
            continue;
        }

        juce::PluginDescription description;
        if (! description.loadFromXml (*e))
        {
            ++rejected;
            continue;
        }

        // A later entry for the same plugin replaces the earlier one where it stood.
        const auto same = std::find_if (descriptions.begin(), descriptions.end(),
                                        [&description] (const auto& d) { return d.isDuplicateOf (description); });
        if (same != descriptions.end())
            *same = description;
        else
            descriptions.push_back (description);
    }

    // The catalogue puts each new entry first: added last to first, it keeps the saved order,
    // which would otherwise turn over at every start.
    for (auto it = descriptions.rbegin(); it != descriptions.rend(); ++it)
        knownList.addType (*it);

    // Done once after the loop, with the number of bad entries; the readable ones are in the
    // catalogue by then.
    if (rejected > 0)
        store.quarantine (knownPluginsKey, juce::String (rejected) + " entr(ies) that are not plugin descriptions");
}

// The caller holds listMutex. A key that is not stored leaves its list as it is.
void PluginScanManager::loadListsLocked()
{
    // Each list on its own: a damaged value costs that list only.
    const auto load = [this] (const char* key, auto&& decode)
    {
        // A decoder fills the member list itself and returns how many entries were damaged; only a
        // count above zero sets the stored value aside.
        if (const auto xml = store.readXml (key))
            if (const int damaged = decode (*xml); damaged > 0)
                store.quarantine (key, juce::String (damaged) + " entr(ies) with a number that is not a number");
    };

    using Codec = CatalogueListCodec;
    load ("pluginTimeBypass", [this] (auto& x) { return Codec::decodeTimeBypass (x, pluginTimeBypass); });
    // The attribute name must be the one saveToProperties gives to encodeSet for the same key:
    // "id" for plugins, "p" for files.
    load ("excludedPlugins", [this] (auto& x) { return Codec::decodeSet (x, "id", excludedPlugins); });
    // The flag myListMigrated is stored with the list, because an empty list means something
    // different before and after migration (see getIncludedTypes).
    load ("myListPlugins", [this] (auto& x) { return Codec::decodeMyList (x, myListPlugins, myListMigrated); });
    load ("userBlacklistedPlugins", [this] (auto& x) { return Codec::decodeBlacklist (x, userBlacklistedPlugins); });
    load ("scannedFileFingerprints",
          [this] (auto& x) { return Codec::decodeFingerprints (x, scannedFileFingerprints); });
    load ("scanFailedFiles", [this] (auto& x) { return Codec::decodeSet (x, "p", scanFailedFiles); });
    load ("dawLockedFiles", [this] (auto& x) { return Codec::decodeSet (x, "p", dawLockedFiles); });
    load ("inHostProbeCrashers",
          [this] (auto& x) { return Codec::decodeCrashers (x, inHostProbeCrashers, inHostLoadCrashers); });
    load ("auComponentVersions", [this] (auto& x) { return Codec::decodeVersions (x, auComponentVersions); });
}

//==============================================================================
void PluginScanManager::saveToProperties()
{
    // A measure child must never overwrite the host's records.
    if (gSettingsWritesSuppressed.load())
        return;

    const auto startMs = juce::Time::getMillisecondCounter();

    if (const auto file = latencyFile(); file != juce::File())
        latencyDb.saveUserToFileIfDirty (file);

    // Starts as true so that running without a settings file counts as written. The warning branch
    // below uses store.settings() unchecked and can only be reached when there is one.
    bool written = true;
    if (store.settings() != nullptr)
    {
        // The catalogue is turned into XML before listMutex is taken, so that knownList's own lock
        // is not taken inside it.
        if (const auto known = knownList.createXml())
            store.writeXml (knownPluginsKey, *known);

        // Held from the encoding through the file write to the clearing of the queues. A
        // fingerprint recorded in between would otherwise lose its journal entry without being in
        // the settings. The price is that readers of the lists wait while the file is written.
        const std::lock_guard<std::mutex> lock (listMutex);
        using Codec = CatalogueListCodec;
        store.writeXml ("scanFailedFiles", *Codec::encodeSet (scanFailedFiles, "ScanFailedFiles", "F", "p"));
        store.writeXml ("dawLockedFiles", *Codec::encodeSet (dawLockedFiles, "DawLockedFiles", "F", "p"));
        store.writeXml ("inHostProbeCrashers", *Codec::encodeCrashers (inHostProbeCrashers, inHostLoadCrashers));
        store.writeXml ("auComponentVersions", *Codec::encodeVersions (auComponentVersions));
        store.writeXml ("pluginTimeBypass", *Codec::encodeTimeBypass (pluginTimeBypass));
        store.writeXml ("excludedPlugins", *Codec::encodeSet (excludedPlugins, "Excluded", "E", "id"));
        store.writeXml ("myListPlugins", *Codec::encodeMyList (myListPlugins, myListMigrated));
        store.writeXml ("userBlacklistedPlugins", *Codec::encodeBlacklist (userBlacklistedPlugins));
        store.writeXml ("scannedFileFingerprints", *Codec::encodeFingerprints (scannedFileFingerprints));

        written = store.saveIfNeeded();
        if (written)
        {
            // Everything the journal would carry is on disk in the settings now.
            journalPlugins.clear();
            journalLatencies.clear();
            journalExclusions.clear();
            journalFingerprints.clear();
        }
    }

    // The journal goes only after the settings are on disk. If the process ends between the two
    // steps, the next start replays entries the settings already hold, and nothing is lost.
    if (written)
        ScanJournal::remove (scanJournalFile());
    else
        juce::Logger::writeToLog ("[WARN] Catalogue: the settings file could not be written ("
                                  + store.settings()->getFile().getFullPathName()
                                  + ") - the scan journal and its queues are kept for the next save");

    // The unsigned subtraction stays right when the millisecond counter wraps: from 4294967290 to
    // 30 gives 36 ms, which is logged.
    if (const auto took = juce::Time::getMillisecondCounter() - startMs; took >= 31)
        juce::Logger::writeToLog ("[Scan] full settings save took " + juce::String (took) + " ms");
}

void PluginScanManager::maybeIncrementalSave()
{
    saveScheduler.maybeIncrementalSave();
}

void PluginScanManager::flushSaveNow()
{
    saveScheduler.flushSaveNow();
}

void PluginScanManager::appendLog (const juce::String& line)
{
    // Written before the lock is taken, so a slow log file does not hold up threads reading the
    // lines.
    juce::Logger::writeToLog (line);

    const std::lock_guard<std::mutex> lock (logMutex);
    logLines.add (line);
    if (const auto excess = logLines.size() - maxLogLines; excess > 0)
        logLines.removeRange (0, excess);
}

juce::StringArray PluginScanManager::getLogLines() const
{
    const std::lock_guard<std::mutex> lock (logMutex);
    // A copy, made before the lock is released, so the caller can walk it while other threads
    // append.
    return logLines;
}

//==============================================================================
int PluginScanManager::getReportedLatencySamples (const juce::PluginDescription& d) const
{
    {
        // The map in memory wins; the database is asked only for a plugin without an entry there.
        const std::lock_guard<std::mutex> lock (listMutex);
        if (const auto found = reportedLatencies.find (idOf (d)); found != reportedLatencies.end())
            return found->second;
    }
    // The database has its own lock; it is never asked with listMutex held.
    return latencyDb.find (d);
}

void PluginScanManager::setReportedLatencySamples (const juce::PluginDescription& d, int samples, int sampleRate)
{
    const auto id = idOf (d);
    {
        const std::lock_guard<std::mutex> lock (listMutex);
        // The map holds the latest value alone, while the journal queue gains an entry on each
        // call. The sample rate goes to the journal and the database but not into the map.
        reportedLatencies[id] = samples;
        journalLatencies.push_back ({ id, samples, sampleRate });
    }
    // Called after the lock is released, as in getReportedLatencySamples: with two locks, taking
    // them nested in different orders could deadlock.
    latencyDb.setUser (d, samples, sampleRate);
}

int PluginScanManager::clearUnmeasurableLatencies (const juce::Array<juce::PluginDescription>& plugins)
{
    int cleared = 0;
    for (const auto& d : plugins)
    {
        // Only a value of exactly -2 is cleared; other negative values stay. The getter locks
        // listMutex itself, so the lock must not be held here.
        if (getReportedLatencySamples (d) != -2)
            continue;

        {
            // Both places must be cleared: with the map entry alone gone, the getter would fall
            // through to the database and could find the old value there.
            const std::lock_guard<std::mutex> lock (listMutex);
            reportedLatencies.erase (idOf (d));
        }
        latencyDb.eraseUser (d);
        ++cleared;
    }

    // The check does not create a message manager. Without one, the removals wait for the next
    // save, and the count is returned all the same.
    if (cleared > 0 && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        flushSaveNow();
    return cleared;
}

//==============================================================================
bool PluginScanManager::isUserBlacklisted (const juce::PluginDescription& d) const
{
    const std::lock_guard<std::mutex> lock (listMutex);
    return userBlacklistedPlugins.count (idOf (d)) > 0;
}

juce::String PluginScanManager::getUserBlacklistReason (const juce::PluginDescription& d) const
{
    const std::lock_guard<std::mutex> lock (listMutex);
    const auto found = userBlacklistedPlugins.find (idOf (d));
    // Empty both for a plugin that is not blacklisted and for one blacklisted without a reason;
    // isUserBlacklisted tells them apart.
    return found != userBlacklistedPlugins.end() ? CatalogueListCodec::fromKey (found->second) : juce::String();
}

void PluginScanManager::setUserBlacklisted (const juce::PluginDescription& d, bool blacklisted,
                                            const juce::String& reason)
{
    {
        const std::lock_guard<std::mutex> lock (listMutex);
        const auto id = idOf (d);
        if (blacklisted)
        {
            userBlacklistedPlugins[id] = CatalogueListCodec::toKey (reason);
            // Keeps the rule that setInMyList guards from the other side: no plugin is in both
            // lists. Taking a plugin off the blacklist later does not put it back into My list.
            myListPlugins.erase (id);
        }
        else
        {
            userBlacklistedPlugins.erase (id);
        }
    }
    // Outside the block above on purpose: saveToProperties locks listMutex again, which would
    // deadlock if it were still held.
    saveOrDeferToBatchEnd();
}

bool PluginScanManager::isInMyList (const juce::PluginDescription& d) const
{
    const std::lock_guard<std::mutex> lock (listMutex);
    return myListPlugins.count (idOf (d)) > 0;
}

// Returns false only when a blacklisted plugin is to be added; then nothing changes and nothing is
// saved. Removing a plugin that is not in the list still returns true.
bool PluginScanManager::setInMyList (const juce::PluginDescription& d, bool inList)
{
    {
        const std::lock_guard<std::mutex> lock (listMutex);
        const auto id = idOf (d);
        if (inList)
        {
            // A blacklisted plugin cannot be in My list.
            if (userBlacklistedPlugins.count (id) > 0)
                return false;
            myListPlugins.insert (id);
        }
        else
        {
            myListPlugins.erase (id);
        }
    }
    saveOrDeferToBatchEnd();
    return true;
}

double PluginScanManager::getTimeBypassSeconds (const juce::PluginDescription& d) const
{
    const std::lock_guard<std::mutex> lock (listMutex);
    const auto found = pluginTimeBypass.find (idOf (d));
    return found != pluginTimeBypass.end() ? found->second : 0.0;
}

juce::Array<juce::PluginDescription> PluginScanManager::getIncludedTypes() const
{
    const auto all = knownList.getTypes();
    const bool showAll = showAllPlugins.load();

    juce::Array<juce::PluginDescription> offered;
    {
        const std::lock_guard<std::mutex> lock (listMutex);
        // Before My list has been migrated it may be empty merely because nobody filled it, and
        // filtering by it would hide every plugin. So with showAllPlugins off and no migration
        // yet, everything but the blacklist is offered. Blacklisted plugins stay out in either
        // mode.
        const bool onlyMyList = myListMigrated && ! showAll;

        for (const auto& d : all)
        {
            const auto id = idOf (d);
            if (userBlacklistedPlugins.count (id) > 0)
                continue;
            if (onlyMyList && myListPlugins.count (id) == 0)
                continue;
            offered.add (d);
        }
    }

    // File times are read without the lock.
    return CatalogueDuplicates::reduce (offered);
}

juce::int64 PluginScanManager::versionRankFromPath (const juce::String& path)
{
    return CatalogueDuplicates::versionRankFromPath (path);
}

void PluginScanManager::removeFileFromBlacklist (const juce::String& file)
{
    knownList.removeFromBlacklist (file);
    {
        const std::lock_guard<std::mutex> lock (listMutex);
        const auto key = CatalogueListCodec::toLowerKey (file);
        // The fingerprint goes with the failure mark, so no record here still presents the file as
        // already scanned. JUCE's list takes the path as given, these two take the lower-case key.
        scannedFileFingerprints.erase (key);
        scanFailedFiles.erase (key);
    }
    saveOrDeferToBatchEnd();
}

void PluginScanManager::clearInHostCrashMarkers()
{
    const auto logFolder = DiagnosticsPaths::getLogDirectory();

    for (const auto& skip : logFolder.findChildFiles (juce::File::findFiles, false, "scan-skip-*.txt"))
        skip.deleteFile();

    // A path that is missing or is a folder is left alone.
    const auto deleteIfFile = [] (const juce::File& f)
    {
        if (f.existsAsFile())
            f.deleteFile();
    };
    deleteIfFile (DiagnosticsPaths::getScanDeadMansFile());
    for (int n = 0; n < DiagnosticsPaths::numNumberedProbeDeadManFiles; ++n)
        deleteIfFile (DiagnosticsPaths::getNumberedProbeDeadManFile (n));

    // The files are deleted before the lock is taken. The emptied sets reach the settings with the
    // next full save; none is started here.
    const std::lock_guard<std::mutex> lock (listMutex);
    inHostProbeCrashers.clear();
    inHostLoadCrashers.clear();
}

// Must be called without listMutex, since it may save at once. The depth is shared by the whole
// manager, so a batch opened on one thread also defers edits made on another.
void PluginScanManager::saveOrDeferToBatchEnd()
{
    if (exclusionBatchDepth.load() < 1)
        saveToProperties();
    else
        exclusionSavePending.store (true);
}

//==============================================================================
juce::FileSearchPath PluginScanManager::getDefaultVST3SearchPaths()
{
    return PluginFolders::getDefaultVst3SearchPaths();
}

juce::FileSearchPath PluginScanManager::getConfiguredSearchPaths() const
{
    // Both inputs are read afresh on each call, so a changed setting counts from the next call on.
    return PluginFolders::getConfiguredSearchPaths (scanDefaultVst3Folder.load(), getCustomSearchFolders());
}

juce::StringArray PluginScanManager::getCustomSearchFolders() const
{
    return PluginFolders::getCustomSearchFolders (store.settings());
}

juce::StringArray PluginScanManager::listVst3EntriesOnDisk (const juce::FileSearchPath& path)
{
    return PluginFolders::listVst3EntriesOnDisk (path);
}

PluginScanManager::PreflightFingerprint PluginScanManager::fingerprintOfFile (const juce::String& path)
{
    return PluginFolders::fingerprintOfFile (path);
}

void PluginScanManager::recordScannedFileFingerprint (const juce::String& path)
{
    // File-system calls first, outside the lock.
    const auto fingerprint = fingerprintOfFile (path);
    // Both values are 0 for a missing path, and an earlier record then stays as it was. An empty
    // file still has a modification time and is recorded.
    if (fingerprint.size == 0 && fingerprint.modificationTime == 0)
        return;

    const auto key = CatalogueListCodec::toLowerKey (path);
    const std::lock_guard<std::mutex> lock (listMutex);
    scannedFileFingerprints[key] = fingerprint;
    journalFingerprints.push_back ({ key, fingerprint });
}

void PluginScanManager::warmIncludedPluginFileCache()
{
    // A std::thread stays joinable after its work is done until it is joined, so a later call
    // returns here instead of reading again. Assigning to a joinable thread would end the process.
    if (warmIncludedThread.joinable())
        return;

    juce::StringArray files;
    for (const auto& d : getIncludedTypes())
        files.add (d.fileOrIdentifier);
    files = distinctPaths (files);
    // No thread is started for an empty list, so a later call can still do the work.
    if (files.isEmpty())
        return;

    // The lambda refers to the stop flag, a member that outlives the thread because the destructor
    // joins it, but takes its own copy of files, which is local to this call.
    warmIncludedStop.store (false);
    warmIncludedThread = std::thread (
        [&stop = warmIncludedStop, files]
        {
            juce::Thread::setCurrentThreadName ("KO warm catalogue");
            if (FileCacheWarmer::waitUnlessStopped (40, 100, stop))
                FileCacheWarmer::readAll (files, stop, 0);
        });
}

void PluginScanManager::warmFiles (const juce::StringArray& paths)
{
    // One reader at a time: the new list replaces the old one.
    joinWithFlag (warmFilesThread, warmFilesStop);
    // The join above left the flag true; without this reset the new reader would be told to stop
    // at once.
    warmFilesStop.store (false);

    const auto files = distinctPaths (paths);
    // An empty list therefore only ends the previous reader.
    if (files.isEmpty())
        return;

    warmFilesThread = std::thread (
        [&stop = warmFilesStop, files]
        {
            juce::Thread::setCurrentThreadName ("KO warm files");
            // Acts on the calling thread, so it has to run in here and not in warmFiles itself.
            FileCacheWarmer::lowerCurrentThreadToBackground();
            if (FileCacheWarmer::waitUnlessStopped (15, 50, stop))
                FileCacheWarmer::readAll (files, stop, 1);
        });
}

//==============================================================================
std::optional<juce::PluginDescription> PluginScanManager::resolveForLoading (const juce::PluginDescription& requested,
                                                                             juce::String& refusalReason) const
{
    // An empty reason is what marks success at the end, so text left over from an earlier call
    // must not survive.
    refusalReason.clear();
    const auto identifier = requested.createIdentifierString();

    std::optional<juce::PluginDescription> catalogued;
    for (const auto& d : knownList.getTypes())
    {
        if (d.createIdentifierString() == identifier)
        {
            // The catalogue's own description is returned, not the requested one; the request
            // serves only to find it.
            catalogued = d;
            break;
        }
    }

    if (! catalogued)
    {
        refusalReason = juce::translate ("This plugin is not in the plugin catalogue. Scan its folder first.");
        return std::nullopt;
    }

    const auto file = catalogued->fileOrIdentifier;
    // Asked before listMutex is taken, so that knownList's lock is not taken inside it.
    const bool failedInJuceList = knownList.getBlacklistedFiles().contains (file);

    const std::lock_guard<std::mutex> lock (listMutex);
    const auto id = CatalogueListCodec::toKey (identifier);

    // The first case that applies gives the reason: the user's blacklist, a crash in the host, a
    // failed scan, another application's file. A plugin that is blacklisted and whose file also
    // failed to scan is reported as blacklisted.
    if (const auto found = userBlacklistedPlugins.find (id); found != userBlacklistedPlugins.end())
    {
        refusalReason = juce::translate ("This plugin is on your blacklist.");
        if (! found->second.empty())
            refusalReason << " (" << CatalogueListCodec::fromKey (found->second) << ")";
    }
    else if (const auto crasher = CatalogueListCodec::toLowerKey (identifier); inHostProbeCrashers.count (crasher) > 0)
    {
        // Membership in inHostProbeCrashers decides the refusal; inHostLoadCrashers only chooses
        // the wording.
        refusalReason = inHostLoadCrashers.count (crasher) > 0
                            ? juce::translate ("This plugin crashed the host while it was being loaded.")
                            : juce::translate ("This plugin crashed the host while its latency was measured.");
    }
    else if (failedInJuceList || scanFailedFiles.count (CatalogueListCodec::toLowerKey (file)) > 0)
    {
        refusalReason = juce::translate ("This plugin's file failed to scan.");
    }
    else if (dawLockedFiles.count (CatalogueListCodec::toLowerKey (file)) > 0)
    {
        refusalReason = juce::translate ("This plugin's file belongs to another audio application.");
    }

    if (refusalReason.isNotEmpty())
        return std::nullopt;
    return catalogued;
}
} // namespace ko
