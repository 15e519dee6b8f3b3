#include "Catalogue/PluginScanManager.h"

#include "App/DiagnosticsPaths.h"
#include "App/ProcessMode.h"
#include "Catalogue/CatalogueDuplicates.h"

namespace ko
{
namespace
{
std::string idOf (const juce::PluginDescription& d)
{
    return CatalogueListCodec::toKey (d.createIdentifierString());
}

std::string lowerKey (const juce::String& text)
{
    return CatalogueListCodec::toKey (text.toLowerCase());
}

void joinWithFlag (std::thread& thread, std::atomic<bool>& stop)
{
    stop.store (true);
    if (thread.joinable())
        thread.join();
}
} // namespace

//==============================================================================
void PluginScanManager::TrailingSaveTimer::timerCallback()
{
    stopTimer();
    owner.trailingSaveArmed.store (false);
    owner.maybeIncrementalSave();
}

PluginScanManager::ScopedExclusionBatch::ScopedExclusionBatch (PluginScanManager& m)
    : manager (&m)
{
    manager->exclusionBatchDepth.fetch_add (1);
}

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
    loadFromProperties();

    // Still to come at construction, after the load: reading the preflight results back,
    // turning dead-man files of a crashed run into in-host crasher marks, and installing
    // the out-of-process scanner as the catalogue's custom scanner.
}

PluginScanManager::~PluginScanManager()
{
    // A running scanner thread is stopped here once scanning exists; none is started yet.
    trailingSaveTimer.stopTimer();

    joinWithFlag (warmIncludedThread, warmIncludedStop);
    auxScanAbort.store (true);
    joinWithFlag (auxScanThread, auxScanStop);
    joinWithFlag (warmFilesThread, warmFilesStop);

    saveToProperties();

    // Calls still queued on the message thread must find the manager gone.
    masterReference.clear();
}

juce::File PluginScanManager::latencyFile() const
{
    if (auto* settings = store.settings())
        return LatencyDatabase::userFileBeside (settings->getFile());
    return {};
}

//==============================================================================
void PluginScanManager::loadFromProperties()
{
    latencyDb.loadFactoryFromBinaryData();
    if (const auto file = latencyFile(); file != juce::File())
        latencyDb.loadUserFromFile (file);

    juce::Logger::writeToLog ("[Latency] database loaded: " + juce::String (latencyDb.getNumFactoryRecords())
                              + " factory + " + juce::String (latencyDb.getNumUserRecords())
                              + " user record(s) [plugin+version keyed]");

    if (store.settings() != nullptr)
    {
        loadOptions();
        loadCatalogue();

        {
            const std::lock_guard<std::mutex> lock (listMutex);
            // The one-time move of legacy latencies into the latency database runs here,
            // before the lists, once the start-up migrations exist.
            loadListsLocked();
        }

        // Then: replaying the scan journal a crashed run left behind.
    }

    // Then: purging catalogue entries that point inside an already catalogued bundle, and
    // seeding My list once from the catalogue.
}

void PluginScanManager::loadOptions()
{
    latencyProbeEnabled = store.readBool ("latencyProbeEnabled", false);
    highLatencyThresholdMs.store (juce::jlimit (1, 100000, store.readInt ("highLatencyThresholdMs", 60)));
    showAllPlugins.store (store.readBool ("showAllPlugins", true));
    scanDefaultVst3Folder.store (store.readBool ("scanDefaultVst3Folder", true));

    const auto preflight = store.readBool ("preflightSubprocessEnabled", false);
    preflightSubprocessEnabled.store (preflight);
    preflightSubprocessActive.store (preflight);
}

void PluginScanManager::loadCatalogue()
{
    const auto xml = store.readXml (knownPluginsKey);
    if (xml == nullptr)
        return;

    knownList.clear();
    knownList.clearBlacklistedFiles();

    if (! xml->getTagName().equalsIgnoreCase ("KNOWNPLUGINS"))
    {
        store.quarantine (knownPluginsKey, "its root is <" + xml->getTagName() + ">, not a plugin list");
        return;
    }

    int rejected = 0;
    for (auto* e : xml->getChildIterator())
    {
        if (e->getTagName().equalsIgnoreCase ("BLACKLISTED"))
        {
            knownList.addToBlacklist (e->getStringAttribute ("id"));
            continue;
        }

        juce::PluginDescription description;
        if (description.loadFromXml (*e))
            knownList.addType (description);
        else
            ++rejected;
    }

    if (rejected > 0)
        store.quarantine (knownPluginsKey, juce::String (rejected) + " entr(ies) that are not plugin descriptions");
}

void PluginScanManager::loadListsLocked()
{
    // Each list on its own: a damaged value costs that list only.
    const auto load = [this] (const char* key, auto&& decode)
    {
        if (const auto xml = store.readXml (key))
            if (const int damaged = decode (*xml); damaged > 0)
                store.quarantine (key, juce::String (damaged) + " entr(ies) with a number that is not a number");
    };

    using Codec = CatalogueListCodec;
    load ("pluginTimeBypass", [this] (auto& x) { return Codec::decodeTimeBypass (x, pluginTimeBypass); });
    load ("excludedPlugins", [this] (auto& x) { return Codec::decodeSet (x, "id", excludedPlugins); });
    load ("myListPlugins", [this] (auto& x) { return Codec::decodeMyList (x, myListPlugins, myListMigrated); });
    load ("userBlacklistedPlugins", [this] (auto& x) { return Codec::decodeBlacklist (x, userBlacklistedPlugins); });
    load ("scannedFileFingerprints",
          [this] (auto& x) { return Codec::decodeFingerprints (x, scannedFileFingerprints); });
    load ("scanFailedFiles", [this] (auto& x) { return Codec::decodeSet (x, "p", scanFailedFiles); });
    load ("dawLockedFiles", [this] (auto& x) { return Codec::decodeSet (x, "p", dawLockedFiles); });
    load ("inHostProbeCrashers", [this] (auto& x) { return Codec::decodeSet (x, "id", inHostProbeCrashers); });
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

    if (store.settings() != nullptr)
    {
        if (const auto known = knownList.createXml())
            store.writeXml (knownPluginsKey, *known);

        const std::lock_guard<std::mutex> lock (listMutex);
        using Codec = CatalogueListCodec;
        store.writeXml ("scanFailedFiles", *Codec::encodeSet (scanFailedFiles, "ScanFailedFiles", "F", "p"));
        store.writeXml ("dawLockedFiles", *Codec::encodeSet (dawLockedFiles, "DawLockedFiles", "F", "p"));
        store.writeXml ("inHostProbeCrashers", *Codec::encodeSet (inHostProbeCrashers, "InHostCrashers", "C", "id"));
        store.writeXml ("auComponentVersions", *Codec::encodeVersions (auComponentVersions));
        store.writeXml ("pluginTimeBypass", *Codec::encodeTimeBypass (pluginTimeBypass));
        store.writeXml ("excludedPlugins", *Codec::encodeSet (excludedPlugins, "Excluded", "E", "id"));
        store.writeXml ("myListPlugins", *Codec::encodeMyList (myListPlugins, myListMigrated));
        store.writeXml ("userBlacklistedPlugins", *Codec::encodeBlacklist (userBlacklistedPlugins));
        store.writeXml ("scannedFileFingerprints", *Codec::encodeFingerprints (scannedFileFingerprints));

        // Everything the journal would carry is in the settings now.
        journalPlugins.clear();
        journalLatencies.clear();
        journalExclusions.clear();
        journalFingerprints.clear();

        store.saveIfNeeded();
    }

    if (const auto journal = store.siblingOfSettings (scanJournalFileName); journal.existsAsFile())
        journal.deleteFile();

    if (const auto took = juce::Time::getMillisecondCounter() - startMs; took >= 31)
        juce::Logger::writeToLog ("[Scan] full settings save took " + juce::String (took) + " ms");
}

void PluginScanManager::maybeIncrementalSave()
{
    saveToProperties();
}

void PluginScanManager::flushSaveNow()
{
    saveToProperties();
}

void PluginScanManager::appendLog (const juce::String& line)
{
    juce::Logger::writeToLog (line);

    const std::lock_guard<std::mutex> lock (logMutex);
    logLines.add (line);
    if (const auto excess = logLines.size() - maxLogLines; excess > 0)
        logLines.removeRange (0, excess);
}

juce::StringArray PluginScanManager::getLogLines() const
{
    const std::lock_guard<std::mutex> lock (logMutex);
    return logLines;
}

//==============================================================================
int PluginScanManager::getReportedLatencySamples (const juce::PluginDescription& d) const
{
    {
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
        reportedLatencies[id] = samples;
        journalLatencies.push_back ({ id, samples, sampleRate });
    }
    latencyDb.setUser (d, samples, sampleRate);
}

void PluginScanManager::clearUnmeasurableLatencies (const juce::Array<juce::PluginDescription>& plugins)
{
    for (const auto& d : plugins)
    {
        if (getReportedLatencySamples (d) != -2)
            continue;

        {
            const std::lock_guard<std::mutex> lock (listMutex);
            reportedLatencies.erase (idOf (d));
        }
        latencyDb.eraseUser (d);
    }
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
            myListPlugins.erase (id);
        }
        else
        {
            userBlacklistedPlugins.erase (id);
        }
    }
    saveOrDeferToBatchEnd();
}

bool PluginScanManager::isInMyList (const juce::PluginDescription& d) const
{
    const std::lock_guard<std::mutex> lock (listMutex);
    return myListPlugins.count (idOf (d)) > 0;
}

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
        const auto key = lowerKey (file);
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

    const auto deleteIfFile = [] (const juce::File& f)
    {
        if (f.existsAsFile())
            f.deleteFile();
    };
    deleteIfFile (logFolder.getChildFile ("scan-deadmansfile.txt"));
    for (int n = 0; n < 64; ++n)
        deleteIfFile (logFolder.getChildFile ("probe-deadman-" + juce::String (n) + ".txt"));

    const std::lock_guard<std::mutex> lock (listMutex);
    inHostProbeCrashers.clear();
}

void PluginScanManager::saveOrDeferToBatchEnd()
{
    if (exclusionBatchDepth.load() < 1)
        saveToProperties();
    else
        exclusionSavePending.store (true);
}

//==============================================================================
std::optional<juce::PluginDescription> PluginScanManager::resolveForLoading (const juce::PluginDescription& requested,
                                                                             juce::String& refusalReason) const
{
    refusalReason.clear();
    const auto identifier = requested.createIdentifierString();

    std::optional<juce::PluginDescription> catalogued;
    for (const auto& d : knownList.getTypes())
    {
        if (d.createIdentifierString() == identifier)
        {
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
    const bool failedInJuceList = knownList.getBlacklistedFiles().contains (file);

    const std::lock_guard<std::mutex> lock (listMutex);
    const auto id = CatalogueListCodec::toKey (identifier);

    if (const auto found = userBlacklistedPlugins.find (id); found != userBlacklistedPlugins.end())
    {
        refusalReason = juce::translate ("This plugin is on your blacklist.");
        if (! found->second.empty())
            refusalReason << " (" << CatalogueListCodec::fromKey (found->second) << ")";
    }
    else if (inHostProbeCrashers.count (lowerKey (identifier)) > 0)
    {
        refusalReason = juce::translate ("This plugin crashed the host while its latency was measured.");
    }
    else if (failedInJuceList || scanFailedFiles.count (lowerKey (file)) > 0)
    {
        refusalReason = juce::translate ("This plugin's file failed to scan.");
    }
    else if (dawLockedFiles.count (lowerKey (file)) > 0)
    {
        refusalReason = juce::translate ("This plugin's file belongs to another audio application.");
    }

    if (refusalReason.isNotEmpty())
        return std::nullopt;
    return catalogued;
}
} // namespace ko
