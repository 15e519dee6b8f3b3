/*
 * Carries out the catalogue's one-time data conversions and clears out entries for files inside a
 * catalogued bundle. The methods work directly on the manager's members: listMutex is held around
 * its latency map and My list data, and released before the latency database, the settings store
 * or a save is called. Completion flags decide whether a conversion still has to run, and they are
 * set after its work so that an interrupted or failed run can be repeated.
 */
#include "Catalogue/CatalogueMigrations.h"

#include "Catalogue/CatalogueStore.h"
#include "Catalogue/PluginScanManager.h"
#include "Foundation/ProcessMode.h"

#include <unordered_set>

namespace ko
{
namespace
{
std::string idOf (const juce::PluginDescription& d)
{
    return CatalogueListCodec::toKey (d.createIdentifierString());
}
} // namespace

void CatalogueMigrations::migrateLegacyLatencies (PluginScanManager& m, CatalogueStore& store,
                                                  const juce::File& latencyFile)
{
    if (gSettingsWritesSuppressed.load() || store.readBool ("latencyDatabaseMigrated", false))
        return;

    // Read before the zeros are handled because it decides two things: whether they are dropped,
    // and whether the flag has to be written at the end.
    const bool zerosAlreadyReset = store.readBool ("latencyTriStateMigrated", false);
    int zerosReset = 0;
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);

        if (const auto legacy = store.readXml ("pluginLatencies"))
        {
            for (auto* e : legacy->getChildIterator())
            {
                const auto id = CatalogueListCodec::toKey (e->getStringAttribute ("id"));
                // A missing "samples" reads as -1, which the transfer to the database further down
                // passes over.
                if (! id.empty())
                    m.reportedLatencies[id] = (juce::int32) e->getIntAttribute ("samples", -1);
            }
        }

        if (! zerosAlreadyReset)
        {
            // After the one-time reset a 0 counts as a real value, so this must not run again.
            // erase returns the next iterator; advancing the erased one would be invalid.
            for (auto it = m.reportedLatencies.begin(); it != m.reportedLatencies.end();)
            {
                if (it->second == 0)
                {
                    it = m.reportedLatencies.erase (it);
                    ++zerosReset;
                }
                else
                {
                    ++it;
                }
            }
        }
    }

    if (zerosReset > 0)
        juce::Logger::writeToLog ("[Latency] tri-state migration: " + juce::String (zerosReset)
                                  + " legacy ambiguous 0(s) reset to pending (one-time)");

    // The database has its own lock: it is fed outside listMutex.
    int reKeyed = 0;
    for (const auto& d : m.knownList.getTypes())
    {
        juce::int32 value = -1;
        {
            // Locked per plugin and released at the end of this block, also on continue, so
            // setUser runs without the mutex.
            const std::lock_guard<std::mutex> lock (m.listMutex);
            const auto found = m.reportedLatencies.find (idOf (d));
            if (found == m.reportedLatencies.end())
                continue;
            value = found->second;
        }

        // 0 and above and -2 are transferred; other negative values stay in reportedLatencies
        // alone.
        if (value >= 0 || value == -2)
        {
            m.latencyDb.setUser (d, value, 0);
            ++reKeyed;
        }
    }

    // The file comes before the flags. If writing fails, both flags stay unset and the next launch
    // repeats the transfer, including the reset of zeros.
    const bool failed = m.latencyDb.saveUserToFileIfDirty (latencyFile) == LatencyDatabase::writeFailed;
    if (! failed)
    {
        store.writeValue ("latencyDatabaseMigrated", true);
        if (! zerosAlreadyReset)
            store.writeValue ("latencyTriStateMigrated", true);
    }

    juce::Logger::writeToLog ("[Latency] database migration: " + juce::String (reKeyed)
                              + " legacy value(s) re-keyed by plugin+version"
                              + (failed ? " FAILED TO WRITE - retrying next launch" : " (one-time)") + "; "
                              + juce::String (m.latencyDb.getNumUserRecords()) + " user record(s), "
                              + juce::String (m.latencyDb.getNumFactoryRecords()) + " factory record(s)");
}

juce::String CatalogueMigrations::purgeKey (const juce::PluginDescription& d)
{
    // The cast to unsigned stops sign extension when widening: an id of -1 gives "ffffffff", not
    // sixteen f digits. A plugin "Comp" with id 255 and version "1.2" gives "comp|ff|1.2".
    const auto id = (juce::uint32) (d.uniqueId != 0 ? d.uniqueId : d.deprecatedUid);
    return d.name.toLowerCase() + "|" + juce::String::toHexString ((juce::int64) id) + "|" + d.version;
}

juce::File CatalogueMigrations::enclosingBundle (const juce::String& fileOrIdentifier)
{
    // Audio Unit and other identifiers are no paths: they lie in no bundle.
    if (! juce::File::isAbsolutePath (fileOrIdentifier))
        return {};

    // The search starts at the parent, so a bundle does not enclose itself.
    // "/P/A.vst3/Contents/x/A.vst3" passes x and Contents and returns "/P/A.vst3".
    auto folder = juce::File (fileOrIdentifier).getParentDirectory();
    for (int examined = 0; examined < 64; ++examined)
    {
        if (folder.getFileName().endsWithIgnoreCase (".vst3"))
            return folder;

        const auto parent = folder.getParentDirectory();
        // JUCE returns a root folder as its own parent, which marks the top of the path.
        if (parent.getFullPathName().equalsIgnoreCase (folder.getFullPathName()))
            return {};
        folder = parent;
    }
    return {};
}

int CatalogueMigrations::purgeBundleInnerDuplicates (PluginScanManager& m)
{
    // A copy of the list, so removing types below does not disturb the loop.
    const auto entries = m.knownList.getTypes();

    std::unordered_set<juce::String> present;
    // Collected in full first, so a bundle listed after its inner file is still found.
    // Lower-casing the whole key lets paths that differ in case match.
    for (const auto& d : entries)
        present.insert ((d.fileOrIdentifier + "|" + purgeKey (d)).toLowerCase());

    int removed = 0;
    for (const auto& d : entries)
    {
        const auto bundle = enclosingBundle (d.fileOrIdentifier);
        if (bundle != juce::File() && present.count ((bundle.getFullPathName() + "|" + purgeKey (d)).toLowerCase()) > 0)
        {
            m.knownList.removeType (d);
            ++removed;
        }
    }

    if (removed > 0)
    {
        juce::Logger::writeToLog ("[Scan] removed " + juce::String (removed)
                                  + " duplicate catalogue entry(ies) that pointed INSIDE a .vst3 bundle already "
                                    "catalogued under the bundle itself");
        m.flushSaveNow();
    }
    return removed;
}

void CatalogueMigrations::seedMyList (PluginScanManager& m, CatalogueStore& store)
{
    if (gSettingsWritesSuppressed.load())
        return;
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        if (m.myListMigrated)
            return;
    }

    const auto entries = m.knownList.getTypes();
    // Returns with the flag unset, so a later call can still fill the list once plugins are known.
    if (entries.isEmpty())
        return;

    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        for (const auto& d : entries)
            if (const auto id = idOf (d); m.userBlacklistedPlugins.count (id) == 0)
                m.myListPlugins.insert (id);
        // Set under the same lock as the inserts, so another holder of the lock does not see a
        // filled list still marked as pending.
        m.myListMigrated = true;
    }

    m.showAllPlugins.store (false);
    store.writeValue ("showAllPlugins", "0");
    m.saveToProperties();
}
} // namespace ko
