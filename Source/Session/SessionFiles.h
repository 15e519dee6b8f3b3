#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace ko
{
class RackChannel;
class RackEngine;

/** The pieces of a session file that need no session state: the rotating backups, the
    "Rack" and "DeviceInfo" elements, and the safe write of a document over a file.
    SessionManager::writeRackToFile and loadRackFromFile put them together. */
class SessionFiles
{
public:
    static constexpr int numBackups = 3;

    /** The backup of index 1..3 of a file: its full name followed by ".bak" and the index,
        in the file's own folder (also when the name starts with "~"). */
    static juce::File getBackupFile (const juce::File& file, int index);

    /** Where a new version of the file is written before it replaces the file. */
    static juce::File getTemporaryFile (const juce::File& file);

    /** Drops backup 3, moves 2 to 3 and 1 to 2, and moves `newest` (the version the file
        held before it was replaced, under a second name) to backup 1. Every step is a
        rename, so a save killed half-way never leaves a backup cut short. Failures are
        logged and passed over: the save itself is done by then. */
    static void rotateSessionBackups (const juce::File& file, const juce::File& newest);

    /** The file holds exactly these bytes. */
    static bool holdsExactly (const juce::File& file, const juce::MemoryBlock& bytes);

    /** Writes the document over `file`. When the file already holds exactly its bytes,
        nothing is written and no backup moves. Otherwise the new version is written to the
        temporary file beside `file` and synced; with backups, the version it replaces is
        then given a second name (a hard link, or a verified copy where links are not
        available); one rename puts the new version in place, the backups rotate, and the
        folder is synced. A backup 1 that cannot be made is logged and left out (no part of
        it stays behind, the older backups do not move) and the file is written all the
        same. A failed write or a failed rename leaves `file` and every backup exactly as
        they were (false). Creates the parent folder when it is missing. */
    static bool writeDocument (const juce::XmlElement& document, const juce::File& file, bool withBackups);

    /** The rack's "Rack" element: schemaVersion, the path-B flag, one "Channel" per channel,
        then the channels it does not play, as they were read. */
    static std::unique_ptr<juce::XmlElement> createRackXml (RackEngine& rack);

    /** One channel's "Channel" element, as the channel's own state writer makes it. */
    static std::unique_ptr<juce::XmlElement> createChannelXml (RackChannel& channel);

    /** A "DeviceInfo" element (driver, sampleRate, bufferSize) from a device manager state. */
    static std::unique_ptr<juce::XmlElement> createDeviceInfo (const juce::XmlElement& deviceSetup);

    /** The first child with this tag, compared without regard to case; null when none. */
    static const juce::XmlElement* findChild (const juce::XmlElement& parent, juce::StringRef tag);
};
} // namespace ko
