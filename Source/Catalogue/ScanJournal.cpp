/*
 * Turns the scan manager's queued catalogue changes into an XML journal, stores that durably, and
 * feeds a leftover one back into the manager at load. The element tags and attributes that
 * buildLocked gives are the ones replay looks for, so the two must change together. Replay goes in
 * two passes: the first applies each element as it comes, the second matches the collected
 * latencies to catalogue entries. Damage to the whole document rejects it, while a damaged element
 * costs only that element. Shared maps and sets are changed under the manager's listMutex.
 */
#include "Catalogue/ScanJournal.h"

#include "Catalogue/PluginScanManager.h"
#include "Foundation/BoundedInput.h"
#include "Foundation/ProcessMode.h"
#include "Platform/DurableFile.h"

#include <cstdio>
#include <unordered_map>

namespace ko
{
namespace
{
// A missing attribute reads as empty text; replay skips an element whose key comes out empty, so
// nothing is stored under a blank key.
std::string keyOf (const juce::XmlElement& e, const char* attribute)
{
    return CatalogueListCodec::toKey (e.getStringAttribute (attribute));
}

// File sizes and times need 64 bits: getIntAttribute would cut a size of 5000000000 down to 32.
// Missing or non-numeric text gives 0.
juce::int64 int64Of (const juce::XmlElement& e, const char* attribute)
{
    return e.getStringAttribute (attribute).getLargeIntValue();
}

// What the writer (PluginDescription::createXml) always gives and a catalogue entry cannot
// do without: JUCE's reader takes any <PLUGIN> element, an empty one included.
bool readCompleteDescription (const juce::XmlElement& e, juce::PluginDescription& d)
{
    if (! d.loadFromXml (e))
        return false;

    // The id is a 32-bit number in hex, so 8 digits at most. The text itself is tested because
    // JUCE's hex reader skips characters it does not know: "1a2b3c4d" passes, "0x1a2b" fails on
    // its x.
    const auto uniqueIdText = e.getStringAttribute ("uniqueId").trim();
    const bool uniqueIdIsHex = uniqueIdText.isNotEmpty() && uniqueIdText.length() <= 8
        && uniqueIdText.containsOnly ("0123456789abcdefABCDEF");

    // Either id may be 0, but not both: a uniqueId of "0" passes the text test and then needs a
    // deprecatedUid other than 0.
    return d.name.trim().isNotEmpty() && d.pluginFormatName.trim().isNotEmpty()
        && d.fileOrIdentifier.trim().isNotEmpty() && uniqueIdIsHex && (d.uniqueId != 0 || d.deprecatedUid != 0);
}

// Logs a damaged journal and sets it aside (moved, or copied when its readable part was
// replayed); a journal that cannot be set aside is held for the run instead.
void setAsideDamaged (PluginScanManager& m, const juce::File& file, const juce::String& why, bool move)
{
    juce::String line ("[WARN] Scan journal " + file.getFullPathName() + " " + why);

    // Tested first, so that with writes suppressed the file is neither moved nor copied, and
    // journalHeld is not set here.
    if (gSettingsWritesSuppressed.load())
        line << " - left in place (settings writes are suppressed)";
    else if (const auto bad = BoundedInput::setAside (file, move); bad != juce::File())
        line << (move ? " - moved to " : " - a copy is kept as ") << bad.getFileName();
    else
    {
        line << " - COULD NOT set it aside: it is left as it is and this run writes no scan journal";
        // With no copy put aside, the damaged file is the only one; holding the journal keeps this
        // run from overwriting it.
        m.journalHeld.store (true);
    }

    juce::Logger::writeToLog (line);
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
        // A rate of 0 or less is left out; replay reads the missing attribute as 0.
        if (latency.sampleRate > 0)
            e->setAttribute ("sr", (int) latency.sampleRate);
    }

    // Queue order is kept because it decides the result: a plugin excluded and then allowed again
    // gives x="1" followed by x="0", and replay ends with it not excluded.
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
        // Written as text, since setAttribute takes only int or double as numbers and neither
        // holds every 64-bit value.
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
    file.getParentDirectory().createDirectory();

    juce::MemoryOutputStream out;
    out.writeText (text, false, false, "\r\n");

    // Synced, renamed over the journal in one step (File::moveFileTo would delete it
    // first), and the folder synced: a power cut leaves the old journal or the new one.
    juce::String failedAt;
    // The length is passed explicitly because the stream's data is not a null-terminated string.
    return platform::replaceDurably (temporaryFileFor (file), file,
                                     std::string (static_cast<const char*> (out.getData()), out.getDataSize()), failedAt);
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
    if (file == juce::File() || ! file.exists() || file.isDirectory())
        return false;

    // Size, text and depth are checked before the parser sees the bytes: it recurses once
    // per level on the message thread.
    juce::String why;
    std::unique_ptr<juce::XmlElement> journal;
    // Each failing branch fills why and leaves journal null. The last condition is also false when
    // parsing fails; parseXml has then given the reason itself.
    if (const auto read = BoundedInput::readTextFile (file, maxFileBytes); ! read.ok)
        why = read.error;
    else if (read.text.trim().isEmpty())
        why = "is empty";
    else if ((journal = BoundedInput::parseXml (read.text, why)) != nullptr
             && ! journal->getTagName().equalsIgnoreCase ("ScanJournal"))
    {
        why = "is not a scan journal (its root is <" + journal->getTagName() + ">)";
        journal.reset();
    }

    if (journal == nullptr)
    {
        setAsideDamaged (m, file, why + "; nothing of it is replayed", true);
        return false;
    }

    int plugins = 0;
    int incomplete = 0;
    // Held back until the loop ends: the database wants a full description, and the matching
    // PLUGIN element may come later in the file.
    std::vector<PluginScanManager::JournalLatency> latencies;

    for (auto* e : journal->getChildIterator())
    {
        const auto tag = e->getTagName();

        if (tag.equalsIgnoreCase ("PLUGIN"))
        {
            juce::PluginDescription d;
            if (readCompleteDescription (*e, d))
            {
                m.knownList.addType (d);
                ++plugins;
            }
            else
            {
                ++incomplete;
            }
            continue;
        }

        if (tag.equalsIgnoreCase ("L"))
        {
            const auto id = keyOf (*e, "id");
            if (id.empty())
                continue;
            // Without the attribute the value is -1, which keeps "not given" apart from a true
            // latency of 0.
            const auto samples = (juce::int32) e->getIntAttribute ("samples", -1);
            const auto rate = (juce::int32) e->getIntAttribute ("sr", 0);
            latencies.push_back ({ id, samples, rate });

            // Locked for this one element only, so the mutex is not held during the knownList and
            // latencyDb calls.
            const std::lock_guard<std::mutex> lock (m.listMutex);
            m.reportedLatencies[id] = samples;
            continue;
        }

        if (tag.equalsIgnoreCase ("E"))
        {
            const auto id = keyOf (*e, "id");
            if (id.empty())
                continue;
            // Only an explicit x of 0 lifts an exclusion; an element without x counts as excluded.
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

        // The two file sets share one form and differ only by tag. Any other tag falls through and
        // is ignored.
        const bool failed = tag.equalsIgnoreCase ("FF");
        if (failed || tag.equalsIgnoreCase ("DL"))
        {
            const auto path = keyOf (*e, "p");
            if (path.empty())
                continue;
            // Paths are added to what the set already holds; replay clears nothing.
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
        // emplace keeps the first description when two give the same key.
        for (const auto& d : m.knownList.getTypes())
            byIdentifier.emplace (CatalogueListCodec::toKey (d.createIdentifierString()), d);

        for (const auto& latency : latencies)
        {
            // A latency without a match is still in reportedLatencies from the first pass.
            if (const auto found = byIdentifier.find (latency.identifier); found != byIdentifier.end())
            {
                m.latencyDb.setUser (found->second, latency.samples, latency.sampleRate);
                ++reKeyed;
            }
        }
    }

    // With three latencies of which two are catalogued, this reads "3 latency value(s) recovered
    // (2 re-keyed into the database)".
    juce::Logger::writeToLog ("[Scan] journal replayed (previous session ended before its last full save): "
                              + juce::String (plugins) + " plugin(s), " + juce::String ((int) latencies.size())
                              + " latency value(s) recovered (" + juce::String (reKeyed)
                              + " re-keyed into the database)");

    // Copied rather than moved, because the complete entries were replayed and the journal must
    // stay until the next full save holds them.
    if (incomplete > 0)
        setAsideDamaged (m, file,
                         "holds " + juce::String (incomplete)
                             + " incomplete plugin description(s), not added to the catalogue",
                         false);
    return true;
}
} // namespace ko
