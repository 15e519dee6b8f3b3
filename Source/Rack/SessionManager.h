#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace ko
{
class AudioEngine;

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

    SessionManager (AudioEngine& engine, juce::ApplicationProperties& settings);
    ~SessionManager() override;

    /** After each edit the UI makes to the rack. */
    void markDirty();

    /** Opens a session file, or the "session.kosn" of a folder. */
    bool openSession (const juce::File& fileOrFolder);

    /** Saves the open session over its file with backups; false when untitled, refused or failed. */
    bool saveSession();

    /** "Untitled", or the name of the folder holding the session file. */
    juce::String getSessionName() const;

    /** "<name> AutoSave.kosn" beside the session file; empty when untitled. */
    juce::File getAutosaveFile() const;
    bool hasAutosave() const;

    juce::File getSessionsParent() const;
    void setSessionsParent (const juce::File& folder);

    void addToRecents (const juce::File& file);
    juce::StringArray getRecentSessionPaths() const;
    void removeFromRecents (const juce::File& file);

    /** Writes the open session's path into "last-open-session.txt" in the log folder, or
        deletes the marker when no session is open. */
    void writeLastOpenSessionMarker() const;

    /** The session file named by "last-open-session.txt" in the log folder, when that
        file still exists; otherwise the empty file. */
    static juce::File readLastOpenSessionMarker();

    void setAutoSaveEnabled (bool shouldBeEnabled);
    void setAutoSaveIntervalSec (int seconds);
    void saveAutoSaveSettings();

    /** Writes the rack, the snapshots and the device note to the file. Refused (false)
        while plugins are loading. */
    bool writeRackToFile (const juce::File& file, bool withBackups);

    /** Restores the rack, the snapshots and the device note from the file. */
    bool loadRackFromFile (const juce::File& file);

    /** The autosave tick. */
    void timerCallback() override;

    AudioEngine& engine;
    juce::ApplicationProperties& settings;
    juce::File currentFile;
    bool dirty = false;
    bool dirtySinceAutosave = false;
    bool autoSaveEnabled = false;
    int autoSaveIntervalSec = 60;
    std::function<void (const juce::XmlElement&)> onSessionDeviceInfo;
    std::unique_ptr<juce::XmlElement> lastDeviceInfo;

private:
    bool readSessionDocument (const juce::File& file);
    void restartAutoSaveTimer();
    void warmSessionPlugins();
    juce::StringArray readRecentLines() const;
    void storeRecentLines (const juce::StringArray& lines);

    /** The last loadRackFromFile got as far as replacing channels. */
    bool loadTouchedRack = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SessionManager)
};
} // namespace ko
