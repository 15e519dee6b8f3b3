#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include "Rack/ChannelStateXml.h"

#include <functional>
#include <memory>

namespace ko
{
class AudioEngine;
class PerformanceMode;
class PluginScanManager;
class RackEngine;
class SnapshotManager;

/** The open session: its file, whether the rack changed since it was saved, autosave,
    opening and saving, the folder for new sessions, the recents list and the last-open
    marker start-up uses for crash recovery. Built by the audio engine; message thread only.

    The main window's new-session, save-as and close flows set currentFile and clear both
    modified flags directly. */
class SessionManager : public juce::ChangeBroadcaster,
                       public juce::Timer
{
public:
    static constexpr int maxRecentSessions = 12;

    /** The largest session file that is read: the rack's document bound. */
    static constexpr juce::int64 maxSessionFileBytes = ChannelStateXml::maxDocumentBytes;

    /** What a session saves and restores of the audio engine that owns it. The engine hands
        its parts in, so that sessions stand below the engine rather than on it. */
    struct EngineParts
    {
        RackEngine& rackEngine;
        SnapshotManager& snapshotManager;
        PluginScanManager& scanManager;
        PerformanceMode& performanceMode;
        juce::AudioDeviceManager& deviceManager;
    };

    SessionManager (EngineParts engine, juce::ApplicationProperties& settings);

    /** A session of the given engine, on its parts. Defined with the engine
        (Engine/SessionManager_Engine.cpp), the room that knows both. */
    SessionManager (AudioEngine& engine, juce::ApplicationProperties& settings);
    ~SessionManager() override;

    /** After each edit the UI makes to the rack. */
    void markDirty();

    /** Opens a session file, or the "session.kosn" of a folder. A file that does not open
        is left as it is, and no later save or autosave can land on it: the session
        becomes untitled when the failed read had touched the rack or was of the open
        session's own file; otherwise the session open before stays open. Why it did not
        open is in lastLoadFailure. */
    bool openSession (const juce::File& fileOrFolder);

    /** Why the last session file that did not open (openSession or loadRackFromFile
        returned false) failed, and where the copy of it kept aside is, for what the user
        is told. Reset by each open and each read. */
    struct LoadFailure
    {
        enum class Reason
        {
            none,
            notFound,   ///< no such file
            unreadable, ///< not a regular file, or the system refused the read
            damaged,    ///< too large, not UTF-8 text, or not well-formed XML
            notASession ///< well-formed, but no session or rack document
        };

        Reason reason = Reason::none;
        /** The damaged file as it was, set aside ("session.kosn.bad"); empty when nothing
            was set aside. */
        juce::File copy;
    };
    LoadFailure lastLoadFailure;

    /** Saves the open session over its file with backups; false when untitled, refused or failed. */
    bool saveSession();

    /** "Untitled", or the name of the folder holding the session file. */
    juce::String getSessionName() const;

    /** "<name> AutoSave.kosn" beside the session file; empty when untitled. */
    juce::File getAutosaveFile() const;
    bool hasAutosave() const;

    juce::File getSessionsParent() const;
    void setSessionsParent (const juce::File& folder);

    /** Puts the file first in the recents. A path holding a line break is not stored (the
        list is one path per line): logged instead. */
    void addToRecents (const juce::File& file);
    juce::StringArray getRecentSessionPaths() const;
    void removeFromRecents (const juce::File& file);

    /** Writes the open session's path into "last-open-session.txt" in the log folder, or
        deletes the marker when no session is open. */
    void writeLastOpenSessionMarker() const;

    /** The session file named by "last-open-session.txt" in the log folder, when that
        file still exists as a regular file; otherwise the empty file (a marker naming a
        device or a folder is logged and ignored). */
    static juce::File readLastOpenSessionMarker();

    /** The session file that a path kept for a later start names (the marker's text, or
        the same path carried in another record, recordName saying which in the log), with
        the marker's checks: one absolute path, of a file that still exists as a regular
        file; otherwise the empty file. */
    static juce::File sessionFileNamedBy (const juce::String& recordedPath, const juce::String& recordName);

    void setAutoSaveEnabled (bool shouldBeEnabled);
    void setAutoSaveIntervalSec (int seconds);
    void saveAutoSaveSettings();

    /** The document writeRackToFile writes: the rack, the snapshots and the device note.
        Null (logged) while plugins are loading: it would miss them. */
    std::unique_ptr<juce::XmlElement> createSessionDocument();

    /** Writes the rack, the snapshots and the device note to the file. Refused (false)
        while plugins are loading. */
    bool writeRackToFile (const juce::File& file, bool withBackups);

    /** Restores the rack, the snapshots and the device note from the file. Only a regular
        file of at most maxSessionFileBytes, nested no deeper than BoundedInput allows, is
        parsed; each refusal is logged with the file's path. The open session's autosave
        file, when it does not load, is set aside (the next autosave would replace it). A
        rack beyond the channel cap is reported through onChannelsNotPlayed. */
    bool loadRackFromFile (const juce::File& file);

    /** The autosave tick. */
    void timerCallback() override;

    EngineParts engine;
    juce::ApplicationProperties& settings;
    juce::File currentFile;
    bool dirty = false;
    bool dirtySinceAutosave = false;
    bool autoSaveEnabled = false;
    int autoSaveIntervalSec = 60;
    std::function<void (const juce::XmlElement&)> onSessionDeviceInfo;
    /** Installed by the main window: called after a file was read whose rack holds more
        channels than the rack plays, with the numbers played and not played. */
    std::function<void (int played, int notPlayed)> onChannelsNotPlayed;
    std::unique_ptr<juce::XmlElement> lastDeviceInfo;

private:
    bool restoreSessionDocument (const juce::XmlElement& root, const juce::File& file);
    /** Returns the copy kept (or the file's new name), or the empty file when none. */
    juce::File setAsideFailedSession (const juce::File& file);
    static void writeMarker (const juce::File& session);
    void restartAutoSaveTimer();
    void warmSessionPlugins();
    juce::StringArray readRecentLines() const;
    void storeRecentLines (const juce::StringArray& lines);

    /** The last loadRackFromFile got as far as replacing channels. */
    bool loadTouchedRack = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SessionManager)
};
} // namespace ko
