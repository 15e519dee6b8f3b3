#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "Catalogue/CatalogueListCodec.h"

#include <memory>
#include <vector>

namespace ko
{
class PluginScanManager;

/** The small XML file beside the settings file ("KOStagebay.scanjournal") that holds what the
    catalogue learned since its last full save: new catalogue entries, latencies, exclusion
    changes and file fingerprints, plus the whole sets of failed and DAW-locked files. A run
    that ends before its next full save leaves it behind, and the next start replays it. */
class ScanJournal
{
public:
    static constexpr const char* fileName = "KOStagebay.scanjournal";

    /** The largest journal that is read; a real one holds a few scans' worth of entries. */
    static constexpr juce::int64 maxFileBytes = 64 * 1024 * 1024;

    /** The "ScanJournal" element of the manager's journal queues and file sets. The caller
        holds the manager's listMutex. */
    static std::unique_ptr<juce::XmlElement> buildLocked (const PluginScanManager& manager);

    /** Writes the document through "<file>.tmp", renamed over the file: a process killed in
        the middle of a write leaves the previous journal whole. False when it failed. */
    static bool write (const juce::File& file, const juce::XmlElement& journal);

    /** Replays a journal into the manager during its load: catalogue entries, latencies (into
        the run and, for catalogued plugins, the latency database), exclusions, fingerprints
        and file sets. The file stays; the next full save removes it. Returns whether a
        journal was replayed.

        A missing journal, or a folder in its place, changes nothing. One that cannot be read
        or parsed, or is another document, changes nothing either: it is logged and moved
        aside to "<name>.bad" (a free name, see BoundedInput::setAside). Only complete plugin
        descriptions (a name, a format, a file or identifier and a unique id, as the writer
        always gives them) become catalogue entries; when the journal holds others, they are
        logged and a copy of the journal is kept aside. A journal that cannot be set aside
        holds the manager's journal writes and removal for the run (journalHeld). */
    static bool replay (PluginScanManager& manager, const juce::File& file);

    /** Removes the journal and a temporary file a killed write may have left. */
    static void remove (const juce::File& file);

    static juce::File temporaryFileFor (const juce::File& file)
    {
        return file.getSiblingFile (file.getFileName() + ".tmp");
    }
};
} // namespace ko
