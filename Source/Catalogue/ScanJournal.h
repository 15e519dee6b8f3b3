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

    /** The "ScanJournal" element of the manager's journal queues and file sets. The caller
        holds the manager's listMutex. */
    static std::unique_ptr<juce::XmlElement> buildLocked (const PluginScanManager& manager);

    /** Writes the document through "<file>.tmp", renamed over the file: a process killed in
        the middle of a write leaves the previous journal whole. False when it failed. */
    static bool write (const juce::File& file, const juce::XmlElement& journal);

    /** Replays a journal into the manager during its load: catalogue entries, latencies (into
        the run and, for catalogued plugins, the latency database), exclusions, fingerprints
        and file sets. A missing, unreadable or foreign file changes nothing. The file stays;
        the next full save removes it. Returns whether a journal was replayed. */
    static bool replay (PluginScanManager& manager, const juce::File& file);

    /** Removes the journal and a temporary file a killed write may have left. */
    static void remove (const juce::File& file);

    static juce::File temporaryFileFor (const juce::File& file)
    {
        return file.getSiblingFile (file.getFileName() + ".tmp");
    }
};
} // namespace ko
