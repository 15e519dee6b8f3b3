#include "Catalogue/ScanJournal.h"

#include "Catalogue/PluginScanManager.h"

#include <cstdio>
#include <unordered_map>

namespace ko
{
namespace
{
std::string keyOf (const juce::XmlElement& e, const char* attribute)
{
    return CatalogueListCodec::toKey (e.getStringAttribute (attribute));
}

juce::int64 int64Of (const juce::XmlElement& e, const char* attribute)
{
    return e.getStringAttribute (attribute).getLargeIntValue();
}
} // namespace

std::unique_ptr<juce::XmlElement> ScanJournal::buildLocked (const PluginScanManager& m)
{
    auto journal = std::make_unique<juce::XmlElement> ("ScanJournal");

    for (const auto& d : m.journalPlugins)
        journal->addChildElement (d.createXml().release());

    for (const auto& latency : m.journalLatencies)
    {
        auto* e = journal->createNewChildElement ("L");
        e->setAttribute ("id", CatalogueListCodec::fromKey (latency.identifier));
        e->setAttribute ("samples", (int) latency.samples);
        if (latency.sampleRate > 0)
            e->setAttribute ("sr", (int) latency.sampleRate);
    }

    for (const auto& exclusion : m.journalExclusions)
    {
        auto* e = journal->createNewChildElement ("E");
        e->setAttribute ("id", CatalogueListCodec::fromKey (exclusion.identifier));
        e->setAttribute ("x", exclusion.excluded ? 1 : 0);
    }

    for (const auto& entry : m.journalFingerprints)
    {
        auto* e = journal->createNewChildElement ("F");
        e->setAttribute ("k", CatalogueListCodec::fromKey (entry.path));
        e->setAttribute ("sz", juce::String (entry.fingerprint.size));
        e->setAttribute ("mt", juce::String (entry.fingerprint.modificationTime));
    }

    for (const auto& path : m.scanFailedFiles)
        journal->createNewChildElement ("FF")->setAttribute ("p", CatalogueListCodec::fromKey (path));

    for (const auto& path : m.dawLockedFiles)
        journal->createNewChildElement ("DL")->setAttribute ("p", CatalogueListCodec::fromKey (path));

    return journal;
}

bool ScanJournal::write (const juce::File& file, const juce::XmlElement& journal)
{
    // XML declaration, lines wrapped at 60 characters, CR LF line ends.
    const auto text = journal.toString();
    const auto temporary = temporaryFileFor (file);
    file.getParentDirectory().createDirectory();

    {
        juce::FileOutputStream out (temporary);
        if (! out.openedOk())
            return false;
        out.setPosition (0);
        out.truncate();
        out.writeText (text, false, false, "\r\n");
        out.flush();
        if (out.getStatus().failed())
            return false;
    }

    // rename(2) replaces the journal in one step; File::moveFileTo would delete it first.
    return std::rename (temporary.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0;
}

void ScanJournal::remove (const juce::File& file)
{
    if (file == juce::File())
        return;
    for (const auto& f : { file, temporaryFileFor (file) })
        if (f.existsAsFile())
            f.deleteFile();
}

bool ScanJournal::replay (PluginScanManager& m, const juce::File& file)
{
    if (file == juce::File() || ! file.existsAsFile())
        return false;

    const auto journal = juce::parseXML (file);
    if (journal == nullptr || ! journal->getTagName().equalsIgnoreCase ("ScanJournal"))
        return false;

    int plugins = 0;
    std::vector<PluginScanManager::JournalLatency> latencies;

    for (auto* e : journal->getChildIterator())
    {
        const auto tag = e->getTagName();

        if (tag.equalsIgnoreCase ("PLUGIN"))
        {
            juce::PluginDescription d;
            if (d.loadFromXml (*e))
            {
                m.knownList.addType (d);
                ++plugins;
            }
            continue;
        }

        if (tag.equalsIgnoreCase ("L"))
        {
            const auto id = keyOf (*e, "id");
            if (id.empty())
                continue;
            const auto samples = (juce::int32) e->getIntAttribute ("samples", -1);
            const auto rate = (juce::int32) e->getIntAttribute ("sr", 0);
            latencies.push_back ({ id, samples, rate });

            const std::lock_guard<std::mutex> lock (m.listMutex);
            m.reportedLatencies[id] = samples;
            continue;
        }

        if (tag.equalsIgnoreCase ("E"))
        {
            const auto id = keyOf (*e, "id");
            if (id.empty())
                continue;
            const bool noLongerExcluded = e->hasAttribute ("x") && e->getIntAttribute ("x") == 0;

            const std::lock_guard<std::mutex> lock (m.listMutex);
            if (noLongerExcluded)
                m.excludedPlugins.erase (id);
            else
                m.excludedPlugins.insert (id);
            continue;
        }

        if (tag.equalsIgnoreCase ("F"))
        {
            const auto path = keyOf (*e, "k");
            if (path.empty())
                continue;
            const std::lock_guard<std::mutex> lock (m.listMutex);
            m.scannedFileFingerprints[path] = { int64Of (*e, "sz"), int64Of (*e, "mt") };
            continue;
        }

        const bool failed = tag.equalsIgnoreCase ("FF");
        if (failed || tag.equalsIgnoreCase ("DL"))
        {
            const auto path = keyOf (*e, "p");
            if (path.empty())
                continue;
            const std::lock_guard<std::mutex> lock (m.listMutex);
            (failed ? m.scanFailedFiles : m.dawLockedFiles).insert (path);
        }
    }

    // Latencies reach the database under the catalogue's own description of the plugin;
    // one that is not catalogued stays in this run only.
    int reKeyed = 0;
    if (! latencies.empty())
    {
        std::unordered_map<std::string, juce::PluginDescription> byIdentifier;
        for (const auto& d : m.knownList.getTypes())
            byIdentifier.emplace (CatalogueListCodec::toKey (d.createIdentifierString()), d);

        for (const auto& latency : latencies)
        {
            if (const auto found = byIdentifier.find (latency.identifier); found != byIdentifier.end())
            {
                m.latencyDb.setUser (found->second, latency.samples, latency.sampleRate);
                ++reKeyed;
            }
        }
    }

    juce::Logger::writeToLog ("[Scan] journal replayed (previous session ended before its last full save): "
                              + juce::String (plugins) + " plugin(s), " + juce::String ((int) latencies.size())
                              + " latency value(s) recovered (" + juce::String (reKeyed)
                              + " re-keyed into the database)");
    return true;
}
} // namespace ko
