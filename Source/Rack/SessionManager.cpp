/*
 * Ties a session file to the live rack: opens it, saves it, autosaves on a timer and remembers
 * recent sessions. Opening runs the XML reader under a crash guard, and the current file, recents
 * and marker change only after the reader succeeds. Manual saves and autosaves share one writer,
 * which refuses while plugins are loading. Two flags track edits, one against the session file and
 * one against the last autosave, so an autosave clears only the second. Preferences and the
 * recents list live in the user settings file, and the code copes with that file being
 * unavailable.
 */
#include "Rack/SessionManager.h"

#include "App/DiagnosticsPaths.h"
#include "App/SehGuard.h"
#include "Rack/AudioEngine.h"
#include "Rack/SessionFiles.h"

#include <set>

namespace ko
{
namespace
{
    // Also serves as a test in setAutoSaveIntervalSec: a value that comes back changed is rejected
    // there, so 45, which becomes 60 here, leaves the interval alone. A stored 45 is read as 60 by
    // the constructor.
    int validInterval (int seconds) { return (seconds == 30 || seconds == 60 || seconds == 120) ? seconds : 60; }

    juce::File markerFile() { return DiagnosticsPaths::getLogDirectory().getChildFile ("last-open-session.txt"); }
} // namespace

SessionManager::SessionManager (AudioEngine& engineToUse, juce::ApplicationProperties& settingsToUse)
    : engine (engineToUse), settings (settingsToUse)
{
    // Without a settings file the member defaults stand: autosave off, 60 seconds.
    if (auto* file = settings.getUserSettings())
    {
        autoSaveEnabled = file->getBoolValue ("autoSaveEnabled", false);
        autoSaveIntervalSec = validInterval (file->getIntValue ("autoSaveIntervalSec", 60));
    }

    restartAutoSaveTimer();
}

SessionManager::~SessionManager()
{
    // Stopped before anything else is let go, so that no further tick is due on a manager being
    // destroyed.
    stopTimer();
    onSessionDeviceInfo = nullptr;
    lastDeviceInfo.reset();
}

void SessionManager::markDirty()
{
    // Set on each call, even when the session is already dirty: an autosave clears this flag but
    // not dirty, and the next edit has to arm it again.
    dirtySinceAutosave = true;

    // Listeners hear only of the step from unmodified to modified, so a run of edits sends one
    // message.
    if (! dirty)
    {
        dirty = true;
        sendChangeMessage();
    }
}

//==============================================================================
bool SessionManager::openSession (const juce::File& fileOrFolder)
{
    if (fileOrFolder == juce::File())
        return false;

    const auto file = fileOrFolder.isDirectory() ? fileOrFolder.getChildFile ("session.kosn") : fileOrFolder;

    if (! file.existsAsFile())
    {
        juce::Logger::writeToLog ("SessionManager: cannot open '" + file.getFullPathName() + "' - not found");
        return false;
    }

    if (! loadRackFromFile (file))
    {
        // A half-replaced rack must not be saved over the session it came from.
        if (loadTouchedRack)
        {
            // Without a file the session counts as untitled, so saveSession and the autosave tick
            // both return early until currentFile is set again.
            currentFile = juce::File();
            dirty = true;
            dirtySinceAutosave = true;
            sendChangeMessage();
        }

        return false;
    }

    // Must come before the marker is written: writeLastOpenSessionMarker reads currentFile and
    // deletes the marker when it is empty.
    currentFile = file;
    addToRecents (currentFile);
    writeLastOpenSessionMarker();
    // Cleared after the load, so any modified flag raised while the rack was being restored is
    // dropped too.
    dirty = false;
    dirtySinceAutosave = false;
    sendChangeMessage();

    juce::Logger::writeToLog ("Session opened: " + file.getFullPathName());

    // Warming is on unless the setting turns it off, but it is skipped when there is no settings
    // file.
    if (auto* userSettings = settings.getUserSettings())
        if (userSettings->getBoolValue ("warmSessionOnOpen", true))
            warmSessionPlugins();

    // Each load resets lastDeviceInfo first, so this is the note of the file just opened. A file
    // without one leaves the callback uncalled.
    if (lastDeviceInfo != nullptr && onSessionDeviceInfo)
        onSessionDeviceInfo (*lastDeviceInfo);

    return true;
}

void SessionManager::warmSessionPlugins()
{
    // Only files the catalogue knows are read, and by the catalogue's own path: a session
    // file cannot make the host read arbitrary files.
    std::set<juce::String> catalogued;
    for (const auto& type : engine.scanManager.knownList.getTypes())
        if (type.fileOrIdentifier.isNotEmpty())
            catalogued.insert (type.fileOrIdentifier);

    juce::StringArray files;
    for (auto* channel : engine.rackEngine.channels)
    {
        for (const auto& slot : channel->slots)
        {
            const auto& path = slot.description.fileOrIdentifier;
            // The path has to match the catalogue's text exactly. Several slots may hold the same
            // plugin, and its file is then listed once.
            if (path.isNotEmpty() && catalogued.count (path) > 0)
                files.addIfNotAlreadyThere (path);
        }
    }

    if (! files.isEmpty())
        engine.scanManager.warmFiles (files);
}

bool SessionManager::saveSession()
{
    if (currentFile == juce::File())
        return false;

    if (! writeRackToFile (currentFile, true))
        return false;

    // Clearing the autosave flag as well keeps the next tick from writing the same state again.
    // After a failed write both flags keep their values.
    dirty = false;
    dirtySinceAutosave = false;
    sendChangeMessage();
    juce::Logger::writeToLog ("Session saved: " + currentFile.getFullPathName());
    return true;
}

juce::String SessionManager::getSessionName() const
{
    if (currentFile == juce::File())
        return "Untitled";

    return currentFile.getParentDirectory().getFileName();
}

juce::File SessionManager::getAutosaveFile() const
{
    if (currentFile == juce::File())
        return {};

    // The folder's name is used, not the file's: "Tour/session.kosn" gives "Tour/Tour
    // AutoSave.kosn".
    return currentFile.getSiblingFile (getSessionName() + " AutoSave.kosn");
}

bool SessionManager::hasAutosave() const
{
    const auto file = getAutosaveFile();
    return file != juce::File() && file.existsAsFile();
}

//==============================================================================
void SessionManager::timerCallback()
{
    // autoSaveEnabled is public, so it may have been cleared without setAutoSaveEnabled; the next
    // tick then stops the timer itself.
    if (! autoSaveEnabled)
    {
        stopTimer();
        return;
    }

    // No disk writes during a show; the flag stays set for the first tick after it.
    if (engine.performanceMode.getMode() == PerformanceMode::Live)
        return;

    if (currentFile == juce::File())
        return;

    // Checking for loading plugins here skips the tick quietly. Left to writeRackToFile, the
    // refusal would be logged as a failed autosave on each tick.
    if (! dirtySinceAutosave || engine.rackEngine.pluginsLoading.load() > 0)
        return;

    const auto file = getAutosaveFile();

    if (writeRackToFile (file, false))
    {
        // dirty stays as it is, because the session's own file still lacks these changes.
        dirtySinceAutosave = false;
        juce::Logger::writeToLog ("[AutoSave] Session auto-saved to " + file.getFullPathName());
    }
    else
    {
        juce::Logger::writeToLog ("[AutoSave] Failed to write " + file.getFullPathName() + " - will retry next tick.");
    }
}

void SessionManager::restartAutoSaveTimer()
{
    // Seconds become milliseconds, 60 giving 60000. Starting a running timer restarts it, so a new
    // interval begins with a full wait. The lower bound of 1 covers a zero or negative value put
    // straight into the public field.
    if (autoSaveEnabled)
        startTimer (juce::jmax (1, autoSaveIntervalSec * 1000));
    else
        stopTimer();
}

void SessionManager::setAutoSaveEnabled (bool shouldBeEnabled)
{
    // Returning on an unchanged value keeps a repeated call from restarting the countdown.
    if (autoSaveEnabled == shouldBeEnabled)
        return;

    autoSaveEnabled = shouldBeEnabled;
    saveAutoSaveSettings();
    restartAutoSaveTimer();
}

void SessionManager::setAutoSaveIntervalSec (int seconds)
{
    if (seconds != validInterval (seconds) || seconds == autoSaveIntervalSec)
        return;

    autoSaveIntervalSec = seconds;
    saveAutoSaveSettings();
    restartAutoSaveTimer();
}

void SessionManager::saveAutoSaveSettings()
{
    if (auto* file = settings.getUserSettings())
    {
        file->setValue ("autoSaveEnabled", autoSaveEnabled);
        file->setValue ("autoSaveIntervalSec", autoSaveIntervalSec);
        file->saveIfNeeded();
    }
}

//==============================================================================
juce::File SessionManager::getSessionsParent() const
{
    if (auto* file = settings.getUserSettings())
    {
        const auto stored = file->getValue ("sessionsFolder");

        // juce::File expects an absolute path, so the stored text is checked before a File is made
        // from it.
        if (stored.isNotEmpty() && juce::File::isAbsolutePath (stored))
        {
            const juce::File folder (stored);
            if (! folder.exists())
                folder.createDirectory();

            // Creating the folder can fail, for example when its drive is absent. The Desktop
            // folder is used then, but the setting is kept, so the chosen folder returns once it
            // is reachable.
            if (folder.isDirectory())
                return folder;
        }
    }

    const auto fallback = juce::File::getSpecialLocation (juce::File::userDesktopDirectory)
                              .getChildFile ("KO Stagebay Sessions");
    if (! fallback.exists())
        fallback.createDirectory();

    return fallback;
}

void SessionManager::setSessionsParent (const juce::File& folder)
{
    auto* file = settings.getUserSettings();
    if (file == nullptr)
        return;

    // The empty file means a return to the default: with the key gone, getSessionsParent falls
    // through to the Desktop folder.
    if (folder == juce::File())
    {
        file->removeValue ("sessionsFolder");
    }
    else
    {
        if (! folder.exists())
            folder.createDirectory();

        file->setValue ("sessionsFolder", folder.getFullPathName());
    }

    file->saveIfNeeded();
}

//==============================================================================
juce::StringArray SessionManager::readRecentLines() const
{
    juce::StringArray lines;

    if (auto* file = settings.getUserSettings())
        lines.addLines (file->getValue ("recentSessions"));

    // Runs backwards because a removal shifts the entries after it; the indexes still to be
    // visited stay valid.
    for (int i = lines.size(); --i >= 0;)
        if (lines[i].trim().isEmpty())
            lines.remove (i);

    return lines;
}

void SessionManager::storeRecentLines (const juce::StringArray& lines)
{
    if (auto* file = settings.getUserSettings())
    {
        file->setValue ("recentSessions", lines.joinIntoString ("\n"));
        file->saveIfNeeded();
    }
}

void SessionManager::addToRecents (const juce::File& sessionFile)
{
    if (settings.getUserSettings() == nullptr)
        return;

    auto lines = readRecentLines();
    lines.removeDuplicates (false);
    // Taking the path out before inserting it moves a reopened session to the top and avoids a
    // second entry: A, B, C with C opened becomes C, A, B.
    lines.removeString (sessionFile.getFullPathName());
    lines.insert (0, sessionFile.getFullPathName());

    // Entries leave from the end, the least recently opened first. With 12 stored, a new path
    // makes 13 and the last one goes.
    while (lines.size() > maxRecentSessions)
        lines.remove (lines.size() - 1);

    storeRecentLines (lines);
}

juce::StringArray SessionManager::getRecentSessionPaths() const
{
    auto lines = readRecentLines();
    lines.removeDuplicates (false);

    // Filters this copy only. The stored list keeps entries whose file is missing, so a session on
    // a disconnected drive shows up again when the drive is back.
    for (int i = lines.size(); --i >= 0;)
        if (! juce::File::isAbsolutePath (lines[i]) || ! juce::File (lines[i]).existsAsFile())
            lines.remove (i);

    return lines;
}

void SessionManager::removeFromRecents (const juce::File& sessionFile)
{
    if (settings.getUserSettings() == nullptr)
        return;

    auto lines = readRecentLines();
    lines.removeString (sessionFile.getFullPathName());
    storeRecentLines (lines);
}

//==============================================================================
void SessionManager::writeLastOpenSessionMarker() const
{
    const auto marker = markerFile();

    if (currentFile == juce::File())
    {
        marker.deleteFile();
        return;
    }

    // The log folder may not exist yet, and writing the text does not create it.
    marker.getParentDirectory().createDirectory();
    marker.replaceWithText (currentFile.getFullPathName());
}

// Static, so the marker can be read without a manager.
juce::File SessionManager::readLastOpenSessionMarker()
{
    const auto marker = markerFile();
    if (! marker.existsAsFile())
        return {};

    const auto path = marker.loadFileAsString().trim();
    if (! juce::File::isAbsolutePath (path))
        return {};

    const juce::File session (path);
    return session.existsAsFile() ? session : juce::File();
}

//==============================================================================
bool SessionManager::writeRackToFile (const juce::File& file, bool withBackups)
{
    // Until a load finishes, its slot still holds the previous description, so saving now would
    // record a rack that is about to change.
    const auto loading = engine.rackEngine.pluginsLoading.load();
    if (loading > 0)
    {
        juce::Logger::writeToLog ("SessionManager: refusing to save - " + juce::String (loading)
                                  + " plugin(s) still loading");
        return false;
    }

    juce::XmlElement session ("Session");
    session.setAttribute ("schemaVersion", 2);
    session.addChildElement (SessionFiles::createRackXml (engine.rackEngine).release());

    // With no snapshots element in the file, loading it clears the snapshots, so those of another
    // session do not linger.
    if (auto snapshots = engine.snapshotManager.createXml())
        session.addChildElement (snapshots.release());

    // JUCE returns null here when no explicit device setup has been chosen, and the file then
    // carries no device note.
    if (auto deviceState = engine.deviceManager.createStateXml())
        session.addChildElement (SessionFiles::createDeviceInfo (*deviceState).release());

    return SessionFiles::writeDocument (session, file, withBackups);
}

bool SessionManager::loadRackFromFile (const juce::File& file)
{
    // Both are reset up front, so a failed load leaves neither the previous session's device note
    // nor an old touched flag behind.
    lastDeviceInfo.reset();
    loadTouchedRack = false;

    bool result = false;

    // The body returns nothing to the guard, so its result comes out by reference. After a fault
    // loadTouchedRack keeps the value it had reached, which tells openSession whether restoring
    // had begun.
    SehGuard::runProtected ([&] { result = readSessionDocument (file); },
                            [&] (const juce::String& fault)
                            {
                                juce::Logger::writeToLog ("SessionManager: CRASH while loading '"
                                                          + file.getFullPathName() + "': " + fault
                                                          + " - rack left in its previous state.");
                                result = false;
                            });
    return result;
}

bool SessionManager::readSessionDocument (const juce::File& file)
{
    juce::XmlDocument document (file);
    const auto root = document.getDocumentElement (false);

    // Nothing has been changed at this point, so openSession keeps the current session and its
    // file.
    if (root == nullptr)
    {
        juce::Logger::writeToLog ("SessionManager: failed to parse XML from " + file.getFullPathName());
        return false;
    }

    auto& rack = engine.rackEngine;
    auto& snapshots = engine.snapshotManager;

    if (root->getTagName().equalsIgnoreCase ("Session"))
    {
        const auto* rackElement = SessionFiles::findChild (*root, "Rack");
        if (rackElement == nullptr)
        {
            juce::Logger::writeToLog ("SessionManager: <Session> file has no <Rack> child");
            return false;
        }

        // Set before the call because restoreFromXml may fail or fault halfway, and openSession
        // has to know in that case too.
        loadTouchedRack = true;
        if (! rack.restoreFromXml (*rackElement))
            return false;

        if (const auto* snapshotsElement = SessionFiles::findChild (*root, "Snapshots"))
            snapshots.loadFromXml (*snapshotsElement);
        else
            snapshots.clear();

        // The note is copied because the parsed tree ends with this method. A full DEVICESETUP
        // element is reduced to the same three attributes, so onSessionDeviceInfo receives one
        // format.
        if (const auto* info = SessionFiles::findChild (*root, "DeviceInfo"))
            lastDeviceInfo = std::make_unique<juce::XmlElement> (*info);
        else if (const auto* setup = SessionFiles::findChild (*root, "DEVICESETUP"))
            lastDeviceInfo = SessionFiles::createDeviceInfo (*setup);

        return true;
    }

    // A bare rack brings no snapshots or device note, so the old snapshots are cleared and
    // lastDeviceInfo stays empty.
    if (root->getTagName().equalsIgnoreCase ("Rack"))
    {
        snapshots.clear();
        loadTouchedRack = true;
        return rack.restoreFromXml (*root);
    }

    juce::Logger::writeToLog ("SessionManager: unrecognised root element '" + root->getTagName() + "' in "
                              + file.getFullPathName());
    return false;
}
} // namespace ko
